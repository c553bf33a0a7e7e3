// End-to-end tests of the download cache's store on disk: the shoal binary
// with a CacheDirectory, real curl, wget and chromium, and a private nginx
// whose access log gives the body bytes of every request it answered, so
// that what the origin sent is counted, never timed:
// - CacheSize holds through an eviction storm: while many objects replace
//   each other, the directory never holds more than CacheSize, and every
//   download is exact;
// - shoal killed with SIGKILL while it writes, round after round: after the
//   restart every object downloads exact (from the store or the origin),
//   and one stored whole before the first kill is a hit;
// - a disk that fills (a small tmpfs in a mount namespace of shoal's own)
//   stops storing the object with one console line, and every download is
//   exact;
// - in a network namespace of the test's own: an intercepted HTTPS download
//   is stored as a plain one is (the next ones cost the origin nothing and
//   are logged HIT_OK/200), apart from the same path over plain HTTP; and
//   chromium's second download of a file is a hit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "nginx.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::accessFields;
using test::CommandResult;
using test::joinLines;
using test::readFile;
using test::sameBytes;

// A limit that only turns a hang into a failure.
constexpr int waitMs = 10000;

// What a directory tree takes: the lengths of its files and directories (as
// du -sb counts) and the blocks they hold on the disk (du -sB1).
struct DiskUse {
    uint64_t apparent = 0;
    uint64_t held = 0;
};

// Walks __dir as it is now; entries that go while it is walked are skipped.
DiskUse measureTree(const std::string& __dir) {
    DiskUse use;
    auto add = [&use](const std::string& __path) {
        struct stat status;
        if (::lstat(__path.c_str(), &status) != 0)
            return;
        use.apparent += static_cast<uint64_t>(status.st_size);
        use.held += static_cast<uint64_t>(status.st_blocks) * 512;
    };
    add(__dir);
    std::error_code error;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator at(__dir, error), end; !error && at != end;
         at.increment(error))
        add(at->path().string());
    return use;
}

// The kinds (HIT_OK/200, plain, accelerated, ...) of the exchanges of
// __target in the daily log lines __log, oldest first.
std::vector<std::string> kindsOf(const std::vector<std::string>& __log,
                                 const std::string& __target) {
    std::vector<std::string> kinds;
    for (const std::string& line : __log) {
        std::vector<std::string> fields = accessFields(line);
        if (fields.size() == 9 && fields[3] == __target)
            kinds.push_back(fields[7]);
    }
    return kinds;
}

// Writes a file nginx serves, last modified ten days ago: nginx sends no
// freshness of its own, so that its answer is fresh for a day (a tenth of
// its age, at most a day).
bool writeServed(const std::string& __path, const std::string& __body) {
    const timespec modified{::time(nullptr) - 10 * 24 * 60 * 60, 0};
    const timespec times[2] = {modified, modified};
    return test::writeFile(__path, __body) && ::utimensat(AT_FDCWD, __path.c_str(), times, 0) == 0;
}

// One object at the origin.
struct Served {
    std::string path; // "/storm/07.bin"
    std::string body;
};

class CacheStoreTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        ::mkdir(logDir().c_str(), 0755);
    }
    void TearDown() override { stopShoal(); }

    // Starts nginx with __directives in its server block and the bodies of
    // __objects under their paths.
    void startOrigin(const std::string& __directives, const std::vector<Served>& __objects) {
        std::string error;
        ASSERT_TRUE(nginx.start(scratch.file("nginx"), __directives, false, error)) << error;
        for (const Served& object : __objects) {
            const std::string path = nginx.root() + object.path;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            ASSERT_TRUE(writeServed(path, object.body)) << path;
        }
    }
    std::string url(const std::string& __path) const {
        return "http://127.0.0.1:" + std::to_string(nginx.port()) + __path;
    }
    // The body bytes nginx has sent for __path so far, over every request.
    long long originBytes(const std::string& __path) const {
        long long sum = 0;
        for (const test::AccessLogLine& line : nginx.accessLog())
            if (line.request == "GET " + __path + " HTTP/1.1")
                sum += line.bodyBytes;
        return sum;
    }

    // Starts shoal on a free port with LogDirectory, CacheDirectory
    // (cacheDir()) and the further keys __keys, its standard error in
    // shoal-__run.err (a restarted shoal gets a file of its own, whose
    // start-up line is its own). __wrapper: words that run shoal's own
    // command line, which follows them (a shell in a mount namespace).
    void startShoal(const std::string& __keys, int __run = 0,
                    const std::vector<std::string>& __wrapper = {}) {
        const std::string config = scratch.file("shoal.conf");
        ASSERT_TRUE(test::writeFile(config, "LogDirectory = " + logDir() + "\nCacheDirectory = " +
                                                cacheDir() + "\n" + __keys));
        errPath = scratch.file("shoal-" + std::to_string(__run) + ".err");
        std::vector<std::string> argv = __wrapper;
        argv.insert(argv.end(), {SHOAL_BINARY, "-c", config, "-p", "0"});
        ASSERT_TRUE(shoal.start(argv, consolePath(), errPath));
        test::waitUntil(
            [&] { return test::startUpPort(readFile(errPath)) != 0 || !shoal.isRunning(); },
            waitMs);
        port = test::startUpPort(readFile(errPath));
        ASSERT_NE(port, 0) << "shoal did not start:\n" << readFile(errPath);
    }
    // Starts shoal with CacheSize = 64 and its CacheDirectory in a tmpfs of
    // 4 MiB, mounted in a mount namespace that only shoal sees (gone with
    // it). __skipped says why when no such namespace may be made here.
    // With __filled, a file of zeros takes all its room before shoal starts.
    void startOnSmallDisk(std::string& __skipped, bool __filled = false) {
        const std::string disk = scratch.file("disk");
        ASSERT_EQ(0, ::mkdir(disk.c_str(), 0755));
        std::string mount = "mount -t tmpfs -o size=4m tmpfs \"$1\"";
        if (__filled)
            mount += " && { cat /dev/zero >\"$1/filler\" 2>/dev/null; true; }";
        smallDiskWrapper = {"unshare", "-m", "sh", "-c", mount + " && shift && exec \"$@\"",
                            "sh",      disk};
        CommandResult probe = test::runCommand({"unshare", "-m", "sh", "-c", mount, "sh", disk});
        if (probe.status != 0) {
            __skipped = "no mount namespace with a tmpfs may be made here: " + probe.describe();
            return;
        }
        // Made by shoal; shoal is the process the test started (exec), and
        // is stopped by its id.
        cacheDirectory = disk + "/cache";
        startShoal("CacheSize = 64\n", 0, smallDiskWrapper);
    }
    // __count objects "/full/N.bin" of 1.5 MiB each (random bytes, seeded
    // __seed + N) into __objects, served by the origin, and shoal on the
    // small disk (startOnSmallDisk, which says in __skipped why it cannot).
    void startOnSmallDisk(int __count, unsigned __seed, std::vector<Served>& __objects,
                          std::string& __skipped) {
        for (int i = 0; i < __count; ++i)
            __objects.push_back({"/full/" + std::to_string(i) + ".bin",
                                 test::randomBytes(1536 << 10, __seed + static_cast<unsigned>(i))});
        ASSERT_NO_FATAL_FAILURE(startOrigin("", __objects));
        startOnSmallDisk(__skipped);
    }
    // SIGTERM: shoal must end with status 0 and no sanitizer report.
    void stopShoal() {
        if (shoal.pid() == 0)
            return;
        EXPECT_EQ(0, shoal.stop(30000)) << readFile(errPath);
        EXPECT_FALSE(test::hasSanitizerReport(readFile(errPath))) << readFile(errPath);
    }
    // SIGKILL, by its process id, and reaped.
    void killShoal() {
        ASSERT_NE(shoal.pid(), 0);
        ASSERT_EQ(0, ::kill(shoal.pid(), SIGKILL));
        int status = 0;
        ASSERT_TRUE(shoal.waitExit(waitMs, status));
        EXPECT_EQ(status, 128 + SIGKILL);
    }

    std::string proxy() const { return "127.0.0.1:" + std::to_string(port); }
    std::string logDir() const { return scratch.file("log"); }
    std::string cacheDir() const { return cacheDirectory; }
    std::string consolePath() const { return scratch.file("shoal.out"); }

    // curl through shoal into the file __name: its status and "CODE SIZE".
    CommandResult download(const std::string& __path, const std::string& __name) {
        return test::curl({"-s", "-S", "-x", proxy(), "-w", "%{http_code} %{size_download}", "-o",
                           scratch.file(__name), url(__path)});
    }
    // The same, which must bring __object's body whole in a "200".
    void expectExact(const Served& __object, const std::string& __name) {
        CommandResult got = download(__object.path, __name);
        EXPECT_EQ(0, got.status) << got.describe();
        EXPECT_EQ("200 " + std::to_string(__object.body.size()), got.out) << __object.path;
        EXPECT_TRUE(sameBytes(__object.body, readFile(scratch.file(__name)))) << __object.path;
    }
    // The most bytes one stored body holds on the disk now.
    uint64_t largestObjectHeld() const {
        uint64_t largest = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator at(cacheDir() + "/objects", error), end;
             !error && at != end; at.increment(error)) {
            struct stat status;
            if (::stat(at->path().c_str(), &status) == 0)
                largest = std::max(largest, static_cast<uint64_t>(status.st_blocks) * 512);
        }
        return largest;
    }
    // Takes what room is left on the small disk (startOnSmallDisk) with a
    // file of zeros, written where shoal's mount namespace has the disk;
    // false unless the disk ended full.
    bool fillSmallDisk() const {
        const std::string path =
            "/proc/" + std::to_string(shoal.pid()) + "/root" + scratch.file("disk") + "/filler";
        int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0)
            return false;
        const std::string zeros(64 << 10, '\0');
        ssize_t written;
        while ((written = ::write(file, zeros.data(), zeros.size())) > 0) {
        }
        const bool full = written < 0 && errno == ENOSPC;
        ::close(file);
        return full;
    }
    // The "cache" section of /status.json, as "open=BOOL trouble=TEXT".
    std::string cacheSection() {
        const std::string status = scratch.file("status.json");
        CommandResult page = test::curl(
            {"-s", "-o", status, "http://127.0.0.1:" + std::to_string(port) + "/status.json"});
        if (page.status != 0)
            return page.describe();
        CommandResult section = test::runCommand(
            {"python3", "-c",
             "import json, sys\n"
             "c = json.load(open(sys.argv[1])).get('cache', {})\n"
             "print('open=%s trouble=%s' % (c.get('open'), c.get('trouble', '')))\n",
             status});
        return section.status == 0 ? section.out : section.describe();
    }
    // The console lines that begin with "cache: " but say no object is
    // not stored.
    std::vector<std::string> storeLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : test::splitLines(readFile(consolePath())))
            if (line.rfind("cache: ", 0) == 0 && line.find("cache: not storing ") != 0)
                lines.push_back(line);
        return lines;
    }
    // The console lines that say an object is not stored.
    std::vector<std::string> notStoringLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : test::splitLines(readFile(consolePath())))
            if (line.find("cache: not storing ") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    test::TempDir scratch;
    test::NginxOrigin nginx;
    test::ChildProcess shoal;
    std::string cacheDirectory = scratch.file("cache");
    // Words that run a command on the small disk (startOnSmallDisk).
    std::vector<std::string> smallDiskWrapper;
    std::string errPath; // the running shoal's standard error
    int port = 0;        // the running shoal's
};

} // namespace

// Forty objects of 0.4 to 1 MiB (CacheMaxObject is an eighth of CacheSize)
// through a store of 8 MiB, four downloads at a time, twice over (the second
// round from the last object back): the store evicts most of them, and
// serves some of the second round. A walk of the directory every few
// milliseconds, and du at the end, never find more than CacheSize in it,
// counted as lengths or as blocks held; the store's own figure says the
// same. Every download is exact.
TEST_F(CacheStoreTest, HoldsCacheSizeThroughAnEvictionStorm) {
    const uint64_t cacheSize = 8 << 20;
    std::vector<Served> objects;
    for (int i = 0; i < 40; ++i)
        objects.push_back({"/storm/" + std::to_string(i) + ".bin",
                           test::randomBytes((400 << 10) + static_cast<size_t>(i) * (15 << 10),
                                             5100 + static_cast<unsigned>(i))});
    ASSERT_NO_FATAL_FAILURE(startOrigin("", objects));
    ASSERT_NO_FATAL_FAILURE(startShoal("CacheSize = 8\n"));

    // Written by the sampler alone, read once it has been joined.
    DiskUse peak;
    int samples = 0;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            DiskUse now = measureTree(cacheDir());
            peak.apparent = std::max(peak.apparent, now.apparent);
            peak.held = std::max(peak.held, now.held);
            ++samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> args = {"-s", "-S", "-x", proxy(), "--parallel", "--parallel-max",
                                         "4"};
        for (int i = 0; i < 40; ++i) {
            const int n = round == 0 ? i : 39 - i;
            args.insert(args.end(), {"-o", scratch.file("got-" + std::to_string(n)),
                                     url(objects[static_cast<size_t>(n)].path)});
        }
        CommandResult got = test::curl(args, 60);
        EXPECT_EQ(0, got.status) << got.describe();
        for (size_t i = 0; i < objects.size(); ++i)
            EXPECT_TRUE(
                sameBytes(objects[i].body, readFile(scratch.file("got-" + std::to_string(i)))))
                << "round " << round << ", " << objects[i].path;
    }
    sampling.store(false);
    sampler.join();

    EXPECT_GT(samples, 10);
    EXPECT_LE(peak.apparent, cacheSize);
    EXPECT_LE(peak.held, cacheSize);
    CommandResult du = test::runCommand({"du", "-sb", cacheDir()}, waitMs);
    EXPECT_EQ(0, du.status) << du.describe();
    EXPECT_LE(std::stoull("0" + du.out.substr(0, du.out.find('\t'))), cacheSize) << du.out;

    // The store's view: within CacheSize, most objects evicted, and some of
    // the second round served from it.
    const std::string status = scratch.file("status.json");
    CommandResult page = test::curl(
        {"-s", "-o", status, "http://127.0.0.1:" + std::to_string(port) + "/status.json"});
    ASSERT_EQ(0, page.status) << page.describe();
    CommandResult figures = test::runCommand(
        {"python3", "-c",
         "import json, sys\n"
         "c = json.load(open(sys.argv[1]))['cache']\n"
         "print(c['bytes'], c['limit_bytes'], c['objects'], c['evicted'], c['hits'])\n",
         status});
    ASSERT_EQ(0, figures.status) << figures.describe() << readFile(status);
    uint64_t bytes = 0, limit = 0, stored = 0, evicted = 0, hits = 0;
    ASSERT_EQ(5, std::sscanf(figures.out.c_str(), "%lu %lu %lu %lu %lu", &bytes, &limit, &stored,
                             &evicted, &hits))
        << figures.out;
    EXPECT_EQ(limit, cacheSize);
    EXPECT_LE(bytes, cacheSize);
    EXPECT_GE(stored, 4u) << figures.out;
    EXPECT_GE(evicted, 40u) << figures.out;
    EXPECT_GE(hits, 1u) << figures.out;
    std::cout << "peak " << peak.apparent << " bytes long, " << peak.held << " held, in " << samples
              << " looks; store: " << figures.out;
}

// Rounds of three downloads through a shoal killed with SIGKILL while it
// writes them: a small body, stored whole before the first kill, and two of
// 6 and 12 MiB that the origin sends at 3 MiB/s per connection during the
// rounds (the clients ask for that pace in a field of their own, which
// nginx reads and the store ignores), over at most three connections
// (MaxOriginConnections), so that their bytes reach the store about in
// order. The first kill comes once 9 MiB of the longer body are on the
// disk, past the point where the store records what it wrote; the others
// after a while. Each restart opens the same CacheDirectory and finds what
// the rounds before left: nothing of an object, part of it recorded and
// more written after, or all of it. Every client of a killed shoal holds a
// prefix of the body; at the end, unpaced, every object downloads exact
// from a shoal that is not killed, the one stored whole as a hit, and every
// one is whole in the store after.
TEST_F(CacheStoreTest, ServesOnlyTheOriginsBytesAfterKillsDuringWrites) {
    const std::vector<Served> objects = {
        {"/whole.bin", test::randomBytes(512 << 10, 5201)},
        {"/paced/medium.bin", test::randomBytes(6 << 20, 5202)},
        {"/paced/long.bin", test::randomBytes(12 << 20, 5203)},
    };
    ASSERT_NO_FATAL_FAILURE(startOrigin(
        "location /paced/ { limit_rate $http_x_pace; sendfile_max_chunk 16k; }", objects));
    // 0: once 9 MiB of the longer body are on the disk. Slower under the
    // sanitizers: later kills, so that writes are under way.
    const int scale = test::isSanitizedBuild ? 2 : 1;
    const std::vector<int> killAfterMs = {0, 300, 900, 500};
    for (size_t round = 0; round < killAfterMs.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(startShoal("MaxOriginConnections = 3\n", static_cast<int>(round)));
        std::vector<std::unique_ptr<test::ChildProcess>> clients;
        for (size_t i = 0; i < objects.size(); ++i) {
            const std::string name = "round" + std::to_string(round) + "-" + std::to_string(i);
            clients.push_back(std::make_unique<test::ChildProcess>());
            ASSERT_TRUE(clients.back()->start(
                {"curl", "-q", "-s", "--max-time", "30", "-x", proxy(), "-H", "X-Pace: 3m", "-o",
                 scratch.file(name), url(objects[i].path)},
                scratch.file(name + ".out"), scratch.file(name + ".err")));
        }
        if (killAfterMs[round] == 0)
            EXPECT_TRUE(test::waitUntil(
                [&] { return largestObjectHeld() >= (9 << 20) || !clients[2]->isRunning(); },
                waitMs));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs[round] * scale));
        ASSERT_NO_FATAL_FAILURE(killShoal());
        EXPECT_FALSE(test::hasSanitizerReport(readFile(errPath))) << readFile(errPath);
        for (size_t i = 0; i < objects.size(); ++i) {
            int status = -1;
            ASSERT_TRUE(clients[i]->waitExit(waitMs, status));
            const std::string name = "round" + std::to_string(round) + "-" + std::to_string(i);
            // A client that got all of it before the kill got it exact; any
            // other has a prefix of it, never another byte.
            const std::string got = readFile(scratch.file(name));
            if (status == 0)
                EXPECT_TRUE(sameBytes(objects[i].body, got)) << objects[i].path;
            else
                EXPECT_TRUE(sameBytes(objects[i].body.substr(0, got.size()), got))
                    << objects[i].path;
        }
    }

    ASSERT_NO_FATAL_FAILURE(startShoal("", static_cast<int>(killAfterMs.size())));
    for (size_t i = 0; i < objects.size(); ++i)
        expectExact(objects[i], "final-" + std::to_string(i));
    // Downloaded whole once more, each is served from the store now.
    for (size_t i = 0; i < objects.size(); ++i)
        expectExact(objects[i], "again-" + std::to_string(i));
    stopShoal();
    const std::vector<std::string> log = test::dailyLogLines(logDir());
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::vector<std::string> kinds = kindsOf(log, url(objects[i].path));
        ASSERT_GE(kinds.size(), 2u) << joinLines(log);
        // From the store: a hit, or joined when the download before had not
        // yet let its writer go.
        EXPECT_TRUE(kinds.back() == "HIT_OK/200" || kinds.back() == "JOINED_OK/200")
            << objects[i].path << "\n"
            << joinLines(log);
        if (i == 0) {
            EXPECT_EQ(kinds[kinds.size() - 2], "HIT_OK/200") << joinLines(log);
        }
    }
}

// The store on a tmpfs of 4 MiB, with CacheSize far larger: five objects of 1.5 MiB, each
// downloaded twice. The disk fills during the third: storing it stops with one console line that
// says why; every download is exact; and the first object, stored before the disk filled, is still
// a hit.
TEST_F(CacheStoreTest, KeepsDownloadsExactWhenTheDiskFills) {
    std::vector<Served> objects;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(startOnSmallDisk(5, 5300, objects, skipped));
    if (!skipped.empty())
        GTEST_SKIP() << skipped;

    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < objects.size(); ++i)
            expectExact(objects[i], "got-" + std::to_string(pass) + "-" + std::to_string(i));
    const std::vector<std::string> lines = notStoringLines();
    stopShoal();

    // One line for each object the disk could not take, and for each of
    // its downloads at most.
    EXPECT_FALSE(lines.empty()) << readFile(consolePath());
    bool saidFull = false;
    for (const std::string& line : lines)
        saidFull = saidFull || line.find("No space left on device") != std::string::npos ||
                   line.find("disk is full") != std::string::npos;
    EXPECT_TRUE(saidFull) << joinLines(lines);
    for (const Served& object : objects) {
        int count = 0;
        for (const std::string& line : lines)
            count += line.find(url(object.path)) != std::string::npos ? 1 : 0;
        EXPECT_LE(count, 2) << object.path << "\n" << joinLines(lines);
    }
    const std::vector<std::string> log = test::dailyLogLines(logDir());
    const std::vector<std::string> first = kindsOf(log, url(objects[0].path));
    ASSERT_EQ(first.size(), 2u) << joinLines(log);
    EXPECT_EQ(first[1], "HIT_OK/200") << joinLines(log);
}

// The store on a tmpfs of 4 MiB filled as above (two objects stored, the
// third cut by the full disk), and what room is left taken by another
// file, then the first two purged: a purge on a full disk, where the index
// has no room to note it, still drops the object. Their room is free
// again, and an object of their size is stored and served from the store:
// the cut object's blocks that were not recorded went back to the disk, so
// that the index can drop rows again.
TEST_F(CacheStoreTest, StoresAgainOnceRoomIsFreedOnAFullDisk) {
    std::vector<Served> objects;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(startOnSmallDisk(4, 5310, objects, skipped));
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    for (size_t i = 0; i < 3; ++i)
        expectExact(objects[i], "got-" + std::to_string(i));
    ASSERT_FALSE(notStoringLines().empty()) << readFile(consolePath());
    ASSERT_TRUE(fillSmallDisk()) << strerror(errno);
    for (size_t i = 0; i < 2; ++i) {
        CommandResult purged =
            test::curl({"-s", "-S", "-X", "PURGE", "-x", proxy(), "-o", "/dev/null", "-w",
                        "%{http_code}", url(objects[i].path)});
        EXPECT_EQ(0, purged.status) << purged.describe();
        EXPECT_EQ("200", purged.out) << objects[i].path;
    }
    expectExact(objects[3], "stored");
    expectExact(objects[3], "hit");
    stopShoal();
    const std::vector<std::string> log = test::dailyLogLines(logDir());
    const std::vector<std::string> kinds = kindsOf(log, url(objects[3].path));
    ASSERT_EQ(kinds.size(), 2u) << joinLines(log);
    EXPECT_EQ(kinds[1], "HIT_OK/200") << joinLines(log) << readFile(consolePath());
}

// An index that is not a database (garbage written over it while shoal was
// stopped): shoal starts all the same, says in one console line that it
// moved the index aside and started an empty cache, and /status.json says
// so too; downloads go through, the first stored anew and the second a
// hit. -t calls it a warning, with status 0 (and says nothing of the good
// index before, leaving none of SQLite's files behind).
TEST_F(CacheStoreTest, StartsWithAnEmptyIndexWhenTheIndexIsGarbage) {
    const std::vector<Served> objects = {{"/a.bin", test::randomBytes(300 << 10, 5401)}};
    ASSERT_NO_FATAL_FAILURE(startOrigin("", objects));
    ASSERT_NO_FATAL_FAILURE(startShoal(""));
    expectExact(objects[0], "before");
    stopShoal();

    const std::string index = cacheDir() + "/index.sqlite";
    // -t on the good index: no word, and no file of SQLite's left behind.
    CommandResult good =
        test::runCommand({SHOAL_BINARY, "-t", "-c", scratch.file("shoal.conf")}, waitMs);
    EXPECT_EQ(0, good.status) << good.describe();
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(test::fileSize(index + "-wal"), -1);
    EXPECT_EQ(test::fileSize(index + "-shm"), -1);
    ASSERT_TRUE(test::writeFile(index, test::randomBytes(64 << 10, 5402)));
    CommandResult check =
        test::runCommand({SHOAL_BINARY, "-t", "-c", scratch.file("shoal.conf")}, waitMs);
    EXPECT_EQ(0, check.status) << check.describe();
    EXPECT_EQ(check.err, "shoal: warning: the index " + index +
                             " cannot be read (file is not a database): shoal would move it "
                             "aside and start an empty cache\n");

    ASSERT_NO_FATAL_FAILURE(startShoal("", 1));
    const std::vector<std::string> lines = storeLines();
    ASSERT_EQ(lines.size(), 1u) << readFile(consolePath());
    const std::string said = "cache: the index " + index +
                             " cannot be read (file is not a database): moved aside to " + index +
                             ".bad-";
    EXPECT_EQ(lines[0].substr(0, said.size()), said) << lines[0];
    EXPECT_NE(lines[0].find(", starting an empty cache"), std::string::npos) << lines[0];
    EXPECT_EQ(cacheSection(), "open=True trouble=" + lines[0].substr(7) + "\n");
    expectExact(objects[0], "after");
    expectExact(objects[0], "hit");
    stopShoal();
    const std::vector<std::string> kinds = kindsOf(test::dailyLogLines(logDir()), url("/a.bin"));
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_NE(kinds[1], "HIT_OK/200");
    EXPECT_EQ(kinds[2], "HIT_OK/200");
}

// A disk already full as shoal starts (a tmpfs of 4 MiB taken by a file of
// zeros): shoal starts, without the cache, says so in one console line and
// on /status.json, and downloads go through exact. -t calls the full disk a
// warning, with status 0.
TEST_F(CacheStoreTest, StartsWithoutTheCacheOnADiskFullAtStart) {
    const std::vector<Served> objects = {{"/b.bin", test::randomBytes(300 << 10, 5411)}};
    ASSERT_NO_FATAL_FAILURE(startOrigin("", objects));
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(startOnSmallDisk(skipped, true));
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    const std::vector<std::string> lines = storeLines();
    ASSERT_EQ(lines.size(), 1u) << readFile(consolePath());
    EXPECT_EQ(lines[0], "cache: the disk of CacheDirectory " + cacheDir() +
                            " is full (database or disk is full): serving without the cache");
    EXPECT_EQ(cacheSection(), "open=False trouble=" + lines[0].substr(7) + "\n");
    expectExact(objects[0], "first");
    expectExact(objects[0], "second");
    stopShoal();

    std::vector<std::string> argv = smallDiskWrapper;
    argv.insert(argv.end(), {SHOAL_BINARY, "-t", "-c", scratch.file("shoal.conf")});
    CommandResult check = test::runCommand(argv, waitMs);
    EXPECT_EQ(0, check.status) << check.describe();
    EXPECT_EQ(check.err, "shoal: warning: the disk of CacheDirectory " + cacheDir() +
                             " is full (No space left on device)\n");
}

namespace {

// Run in a new network and mount namespace with $1 the shoal binary and $2
// a scratch directory whose www holds the served file: downloads.test on
// 127.0.0.5 in a hosts file of the namespace's own, an origin CA and its
// leaf for the host, shoal's CA, nginx with the leaf on port 443, its log
// giving "STATUS BODY-BYTES REQUEST"; shoal on port 1998 intercepting the
// host, with a CacheDirectory. Then /file.bin over HTTPS by curl twice and by
// wget, each into NAME.bin, printing NAME=STATUS and NAME.origin= the body
// bytes the origin has sent for it so far; and plain HTTP to the same host
// and port, printing plain=STATUS CODE.
// Exits 90 when the network or the hosts file cannot be set up, 92 when a
// certificate cannot be made, 93 when shoal cannot make its CA, 94 when
// shoal or nginx does not start.
const char interceptedScript[] = R"sh(
cd "$2" || exit 91
PATH=$PATH:/usr/sbin:/sbin
ip link set lo up || exit 90
printf '127.0.0.1 localhost\n127.0.0.5 downloads.test\n' >hosts
mount --bind "$2/hosts" /etc/hosts || exit 90

ec="-nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256"
openssl req -x509 -new $ec -keyout origin-ca.key -out origin-ca.pem -days 2 \
    -subj "/CN=Origin Test CA" -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>>certs.log &&
    openssl req -new $ec -keyout leaf.key -out leaf.csr -subj /CN=downloads.test 2>>certs.log &&
    printf 'subjectAltName=DNS:downloads.test\nextendedKeyUsage=serverAuth\n' >leaf.ext &&
    openssl x509 -req -in leaf.csr -CA origin-ca.pem -CAkey origin-ca.key -CAcreateserial \
        -days 2 -extfile leaf.ext -out leaf.pem 2>>certs.log || exit 92
"$1" --make-ca shoal-ca >make-ca.out 2>&1 || exit 93

mkdir -p nginx/temp log
{
    echo "daemon off; master_process off; worker_processes 1;"
    echo "pid $2/nginx/nginx.pid; error_log $2/nginx/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  log_format bytes '\$status \$body_bytes_sent \"\$request\"';"
    echo "  access_log $2/nginx/access.log bytes;"
    for temp in client_body proxy fastcgi uwsgi scgi; do
        echo "  ${temp}_temp_path $2/nginx/temp/$temp;"
    done
    echo "  types { application/octet-stream bin; }"
    echo "  server {"
    echo "    listen 127.0.0.5:443 ssl;"
    echo "    ssl_certificate $2/leaf.pem; ssl_certificate_key $2/leaf.key;"
    echo "    root $2/www;"
    echo "  }"
    echo "}"
} >nginx/nginx.conf
nginx -p "$2/nginx/" -e "$2/nginx/error.log" -c "$2/nginx/nginx.conf" \
    >nginx/stdout.log 2>&1 &
nginx=$!

cat >shoal.conf <<EOF
InterceptHosts = downloads.test
CACertificate = $2/shoal-ca/shoal-ca.pem
CAKey = $2/shoal-ca/shoal-ca.key
OriginCAFile = $2/origin-ca.pem
LogDirectory = $2/log
CacheDirectory = $2/cache
EOF
"$1" -c shoal.conf >shoal.out 2>shoal.err &
shoal=$!
proxy=http://127.0.0.1:1998

# Until each listens: connection refused is curl's status 7.
for url in https://downloads.test/ http://127.0.0.1:1998/; do
    i=0
    while curl -q -s -k -o /dev/null --max-time 2 $url; [ $? -eq 7 ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i+1))
    done
done
if ! kill -0 $shoal 2>/dev/null || ! kill -0 $nginx 2>/dev/null; then
    kill $shoal $nginx 2>/dev/null
    wait
    exit 94
fi

# origin: the body bytes nginx has sent for /file.bin.
origin() {
    awk '$4 == "/file.bin" { sum += $2 } END { print sum + 0 }' nginx/access.log
}
# fetch NAME CURL-ARGUMENTS...
fetch() {
    name=$1; shift
    curl -q -s -S -o $name.bin --max-time 60 "$@" 2>$name.err
    echo "$name=$?"
    echo "$name.origin=$(origin)"
}
fetch first --cacert shoal-ca/shoal-ca.pem -x $proxy https://downloads.test/file.bin
fetch second --cacert shoal-ca/shoal-ca.pem -x $proxy https://downloads.test/file.bin
wget -q -O third.bin -e use_proxy=yes -e https_proxy=127.0.0.1:1998 \
    --ca-certificate=shoal-ca/shoal-ca.pem --timeout=60 --tries=1 \
    https://downloads.test/file.bin 2>third.err
echo "third=$?"
echo "third.origin=$(origin)"
got=$(curl -q -s -o plain.bin -w '%{http_code}' --max-time 10 -x $proxy \
    http://downloads.test:443/file.bin)
echo "plain=$? $got"

kill $shoal
wait $shoal
echo "shoalexit=$?"
kill $nginx
wait $nginx
exit 0
)sh";

// Run in a new network namespace with $1 the shoal binary and $2 a scratch
// directory whose www holds page.txt: nginx on 127.0.0.1:8080, its log
// giving "STATUS BODY-BYTES REQUEST"; shoal on port 1998 with a
// CacheDirectory; chromium, with a profile of its own each time (its own
// cache empty), shows the page through shoal twice, its DOM into
// first.html and second.html. Prints NAME=STATUS (chromium's),
// NAME.origin= the body bytes nginx has sent for the page so far, and
// shoalexit=. Exits 90 when the network cannot be set up, 94 when shoal or
// nginx does not start.
const char chromiumScript[] = R"sh(
cd "$2" || exit 91
PATH=$PATH:/usr/sbin:/sbin
ip link set lo up || exit 90
mkdir -p nginx/temp log
{
    echo "daemon off; master_process off; worker_processes 1;"
    echo "pid $2/nginx/nginx.pid; error_log $2/nginx/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  log_format bytes '\$status \$body_bytes_sent \"\$request\"';"
    echo "  access_log $2/nginx/access.log bytes;"
    for temp in client_body proxy fastcgi uwsgi scgi; do
        echo "  ${temp}_temp_path $2/nginx/temp/$temp;"
    done
    echo "  types { text/plain txt; }"
    echo "  server { listen 127.0.0.1:8080; root $2/www; }"
    echo "}"
} >nginx/nginx.conf
nginx -p "$2/nginx/" -e "$2/nginx/error.log" -c "$2/nginx/nginx.conf" \
    >nginx/stdout.log 2>&1 &
nginx=$!
printf 'LogDirectory = %s/log\nCacheDirectory = %s/cache\n' "$2" "$2" >shoal.conf
"$1" -c shoal.conf >shoal.out 2>shoal.err &
shoal=$!
for url in http://127.0.0.1:8080/ http://127.0.0.1:1998/; do
    i=0
    while curl -q -s -o /dev/null --max-time 2 $url; [ $? -eq 7 ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i+1))
    done
done
if ! kill -0 $shoal 2>/dev/null || ! kill -0 $nginx 2>/dev/null; then
    kill $shoal $nginx 2>/dev/null
    wait
    exit 94
fi

# browse NAME: the page through shoal, with a fresh profile.
browse() {
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update \
        --user-data-dir="$2/chromium-$1" --proxy-server=http://127.0.0.1:1998 \
        --proxy-bypass-list='<-loopback>' --dump-dom --virtual-time-budget=3000 \
        http://127.0.0.1:8080/page.txt >$1.html 2>>chromium.err
    echo "$1=$?"
    echo "$1.origin=$(awk '$4 == "/page.txt" { sum += $2 } END { print sum + 0 }' \
        nginx/access.log)"
}
browse first "$2"
browse second "$2"

kill $shoal
wait $shoal
echo "shoalexit=$?"
kill $nginx
wait $nginx
exit 0
)sh";

// Runs a scenario script in namespaces of its own; skips the test when that
// cannot be done here.
class CacheNamespaceTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"nginx", "openssl", "curl", "wget", "python3"})
            if (test::runCommand(
                    {"sh", "-c", std::string("PATH=$PATH:/usr/sbin command -v ") + tool}, 10000)
                    .status != 0)
                GTEST_SKIP() << tool << " is not available";
        ASSERT_FALSE(dir.path().empty());
    }
    // On a failure, every finding once, and shoal's standard error.
    void TearDown() override {
        if (HasFailure())
            std::cerr << "findings:\n"
                      << run.out << "shoal's standard error:\n"
                      << readFile(dir.file("shoal.err"));
    }

    std::string found(const std::string& __name) const { return test::finding(run.out, __name); }
    long long foundNumber(const std::string& __name) const {
        return std::stoll("0" + found(__name));
    }
    void expectCleanExit() const {
        const std::string err = readFile(dir.file("shoal.err"));
        EXPECT_EQ(found("shoalexit"), "0") << err;
        EXPECT_FALSE(test::hasSanitizerReport(err)) << err;
    }

    test::TempDir dir;
    CommandResult run;
};

} // namespace

// An intercepted download of a listed host is stored as a plain one is: the
// first costs the origin its body, the second (curl) and the third (wget)
// nothing, and both are logged HIT_OK/200; all three exact. Plain HTTP to
// the same host, port and target is another key: it reaches the origin,
// whose TLS port answers "400", never the stored body.
TEST_F(CacheNamespaceTest, StoresAnInterceptedDownloadAsAPlainOne) {
    const std::string tls = test::randomBytes(3 << 20, 5401);
    ASSERT_EQ(0, ::mkdir(dir.file("www").c_str(), 0755));
    ASSERT_TRUE(writeServed(dir.file("www/file.bin"), tls));
    std::string skipped;
    if (!test::runInNamespace(interceptedScript, {SHOAL_BINARY, dir.path()}, run, skipped, true,
                              120000))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe();

    for (const std::string name : {"first", "second", "third"}) {
        EXPECT_EQ(found(name), "0") << name << " " << readFile(dir.file(name + ".err"));
        EXPECT_TRUE(sameBytes(tls, readFile(dir.file(name + ".bin")))) << name;
    }
    EXPECT_GE(foundNumber("first.origin"), static_cast<long long>(tls.size()));
    EXPECT_EQ(foundNumber("second.origin"), foundNumber("first.origin"));
    EXPECT_EQ(foundNumber("third.origin"), foundNumber("first.origin"));
    EXPECT_EQ(found("plain"), "0 400");
    EXPECT_TRUE(test::contains(readFile(dir.file("plain.bin")),
                               "The plain HTTP request was sent to HTTPS port"));

    const std::vector<std::string> log = test::dailyLogLines(dir.file("log"));
    const std::vector<std::string> kinds = kindsOf(log, "https://downloads.test/file.bin");
    ASSERT_EQ(kinds.size(), 3u) << joinLines(log);
    EXPECT_NE(kinds[0], "HIT_OK/200") << joinLines(log);
    EXPECT_EQ(kinds[1], "HIT_OK/200") << joinLines(log);
    EXPECT_EQ(kinds[2], "HIT_OK/200") << joinLines(log);
    expectCleanExit();
}

// Chromium shows a text page through shoal twice, each time with an empty
// cache of its own: the second costs the origin nothing and is logged
// HIT_OK/200; both show the page's text.
TEST_F(CacheNamespaceTest, ChromiumsSecondDownloadIsAHit) {
    ASSERT_EQ(test::runCommand({"sh", "-c", "command -v chromium"}, 10000).status, 0)
        << "chromium is not installed (Debian package chromium)";
    // Text of about 200 KiB (above CacheMinObject), with nothing HTML
    // would change, so that the DOM shows it as it is.
    std::string text;
    const std::string bytes = test::randomBytes(2800, 5501);
    while (text.size() < (200 << 10))
        for (unsigned char byte : bytes) {
            text += "abcdefghijklmnopqrstuvwxyz0123456789"[byte % 36];
            if (text.size() % 72 == 71)
                text += '\n';
        }
    ASSERT_EQ(0, ::mkdir(dir.file("www").c_str(), 0755));
    ASSERT_TRUE(writeServed(dir.file("www/page.txt"), text));
    std::string skipped;
    if (!test::runInNamespace(chromiumScript, {SHOAL_BINARY, dir.path()}, run, skipped, false,
                              180000))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe();

    for (const std::string name : {"first", "second"}) {
        EXPECT_EQ(found(name), "0") << name << "\n" << readFile(dir.file("chromium.err"));
        EXPECT_TRUE(test::contains(readFile(dir.file(name + ".html")), text)) << name;
    }
    EXPECT_GE(foundNumber("first.origin"), static_cast<long long>(text.size()));
    EXPECT_EQ(foundNumber("second.origin"), foundNumber("first.origin"));
    const std::vector<std::string> log = test::dailyLogLines(dir.file("log"));
    const std::vector<std::string> kinds = kindsOf(log, "http://127.0.0.1:8080/page.txt");
    ASSERT_EQ(kinds.size(), 2u) << joinLines(log);
    EXPECT_NE(kinds[0], "HIT_OK/200") << joinLines(log);
    EXPECT_EQ(kinds[1], "HIT_OK/200") << joinLines(log);
    expectCleanExit();
}
