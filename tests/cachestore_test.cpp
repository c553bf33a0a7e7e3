// Tests of CacheStore in a temporary directory: objects that survive a
// restart, spans of partial bodies, the bounds of an object and of the
// store (least recently used first, never a held object), replacing and
// removing, kill -9 at random moments while a body is written, and a disk
// that fills.
#include "cache/cachestore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

// The byte at __position of the body written with __seed: a body of one
// seed never matches another's, nor the zeros of a hole.
char patternByte(unsigned __seed, uint64_t __position) {
    uint64_t mixed =
        (__position + 1) * 0x9E3779B97F4A7C15ull ^ (__seed + 1) * 0xC2B2AE3D27D4EB4Full;
    mixed ^= mixed >> 29;
    return static_cast<char>(mixed | 1);
}

std::string pattern(unsigned __seed, uint64_t __begin, uint64_t __end) {
    std::string bytes(__end - __begin, '\0');
    for (uint64_t at = __begin; at < __end; ++at)
        bytes[at - __begin] = patternByte(__seed, at);
    return bytes;
}

// The bytes [__begin, __end) of an object's file.
std::string readBack(const CacheObject& __object, uint64_t __begin, uint64_t __end) {
    std::string bytes(__end - __begin, '\0');
    ssize_t got = pread(__object.getFile(), &bytes[0], bytes.size(), static_cast<off_t>(__begin));
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

// Stores __body whole under __key in pieces of __piece bytes.
std::shared_ptr<CacheObject> storeBody(CacheStore& __store, const std::string& __key,
                                       const std::string& __body, size_t __piece = 100000) {
    auto object = __store.create(__key, {"HTTP/1.1 200 OK\r\nETag: \"a\"", 10, 11}, __body.size());
    if (!object)
        return nullptr;
    for (size_t at = 0; at < __body.size(); at += __piece)
        if (!object->write(at, __body.data() + at, std::min(__piece, __body.size() - at)))
            break;
    object->releaseWriter();
    return object;
}

std::string describe(const std::vector<ByteSpan>& __spans) {
    std::string text;
    for (const ByteSpan& span : __spans)
        text += "[" + std::to_string(span.begin) + "," + std::to_string(span.end) + ")";
    return text;
}

// What the files below __path take on disk, the directories with them.
uint64_t bytesOnDisk(const std::string& __path) {
    uint64_t bytes = 0;
    struct stat status;
    if (stat(__path.c_str(), &status) == 0)
        bytes += static_cast<uint64_t>(status.st_blocks) * 512;
    for (const auto& item : fs::recursive_directory_iterator(__path))
        if (lstat(item.path().c_str(), &status) == 0)
            bytes += static_cast<uint64_t>(status.st_blocks) * 512;
    return bytes;
}

size_t countObjectFiles(const std::string& __cache) {
    size_t count = 0;
    for (const auto& item : fs::directory_iterator(__cache + "/objects")) {
        (void)item;
        ++count;
    }
    return count;
}

// Checks that every byte __object has present is __seed's; "" when so.
std::string checkPresentBytes(const CacheObject& __object, unsigned __seed) {
    for (const ByteSpan& span : __object.getSpans())
        if (readBack(__object, span.begin, span.end) != pattern(__seed, span.begin, span.end))
            return "bytes of " + describe({span}) + " are not the ones written";
    return "";
}

class CacheStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/cachestore-XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        directory = path;
        settings.directory = directory + "/cache";
        settings.sizeBytes = 64 * MiB;
        settings.minObject = 1;
        settings.maxObject = 32 * MiB;
    }
    void TearDown() override { fs::remove_all(directory); }

    std::unique_ptr<CacheStore> openStore() {
        std::string error;
        std::unique_ptr<CacheStore> store = CacheStore::open(settings, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::string directory;
    CacheSettings settings;
};

TEST_F(CacheStoreTest, ObjectSurvivesARestartAndIsSharedWhileHeld) {
    const std::string key = "http://example.test:80/file.iso";
    const std::string body = pattern(1, 0, 3 * MiB + 17);
    {
        auto store = openStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->find(key), nullptr);
        auto object = storeBody(*store, key, body);
        ASSERT_TRUE(object);
        EXPECT_TRUE(object->isComplete());
        // While held, every finder gets the very object.
        EXPECT_EQ(store->find(key), object);
        object->updateHead({"HTTP/1.1 200 OK\r\nETag: \"b\"", 20, 21});
        CacheStore::Figures figures = store->getFigures();
        EXPECT_EQ(figures.objects, 1u);
        EXPECT_GE(figures.bytes, body.size());
        EXPECT_LE(figures.bytes, figures.limit);
    }
    auto store = openStore();
    ASSERT_TRUE(store);
    auto object = store->find(key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->getLength(), body.size());
    EXPECT_TRUE(object->isComplete());
    EXPECT_FALSE(object->isVaryMarker());
    CacheObject::Head head = object->getHead();
    EXPECT_EQ(head.text, "HTTP/1.1 200 OK\r\nETag: \"b\"");
    EXPECT_EQ(head.requestTime, 20);
    EXPECT_EQ(head.responseTime, 21);
    EXPECT_TRUE(readBack(*object, 0, body.size()) == body);
    EXPECT_EQ(store->find(key + "x"), nullptr);
}

TEST_F(CacheStoreTest, SpansJoinAndAPartialObjectIsKept) {
    const uint64_t length = 1 * MiB;
    struct Step {
        uint64_t begin, end;
        const char* spans;            // after the write
        std::vector<uint64_t> probes; // positions asked of getPresentFrom
        std::vector<uint64_t> present;
    };
    const Step steps[] = {
        {100, 200, "[100,200)", {99, 100, 150, 200}, {0, 100, 50, 0}},
        {300, 400, "[100,200)[300,400)", {250, 300}, {0, 100}},
        {200, 300, "[100,400)", {100, 399, 400}, {300, 1, 0}},
        {50, 100, "[50,400)", {50}, {350}},
        {350, 500, "[50,500)", {0, 60}, {0, 440}},
        {length - 10, length, "[50,500)[1048566,1048576)", {length - 10}, {10}},
    };
    {
        auto store = openStore();
        ASSERT_TRUE(store);
        auto object = store->create("k", {}, length);
        ASSERT_TRUE(object);
        EXPECT_TRUE(object->isBeingWritten()) << "made for its creator to write";
        EXPECT_FALSE(store->find("k")->claimWriter()) << "one writer at a time";
        for (const Step& step : steps) {
            std::string bytes = pattern(2, step.begin, step.end);
            uint32_t seen = object->getArrival().getCount();
            ASSERT_TRUE(object->write(step.begin, bytes.data(), bytes.size()));
            EXPECT_GT(object->getArrival().getCount(), seen);
            EXPECT_EQ(describe(object->getSpans()), step.spans);
            for (size_t i = 0; i < step.probes.size(); ++i)
                EXPECT_EQ(object->getPresentFrom(step.probes[i]), step.present[i])
                    << step.spans << " at " << step.probes[i];
        }
        EXPECT_FALSE(object->isComplete());
        object->releaseWriter();
        EXPECT_FALSE(object->isBeingWritten());
    }
    // After a restart the partial object is there with its spans and bytes,
    // and may be written further.
    auto store = openStore();
    ASSERT_TRUE(store);
    auto object = store->find("k");
    ASSERT_TRUE(object);
    EXPECT_EQ(describe(object->getSpans()), steps[std::size(steps) - 1].spans);
    EXPECT_EQ(checkPresentBytes(*object, 2), "");
    ASSERT_TRUE(object->claimWriter());
    std::string rest = pattern(2, 0, length);
    ASSERT_TRUE(object->write(0, rest.data(), rest.size()));
    object->releaseWriter();
    EXPECT_TRUE(object->isComplete());
    EXPECT_TRUE(readBack(*object, 0, length) == rest);
}

// A second client finds the object being written and reads each piece as it
// arrives, from the file, until the body is complete.
TEST_F(CacheStoreTest, AReaderFollowsTheWriterThroughTheArrivals) {
    auto store = openStore();
    ASSERT_TRUE(store);
    const uint64_t length = 12 * MiB + 5;
    auto object = store->create("k", {}, length);
    ASSERT_TRUE(object);
    std::string read;
    std::thread reader([&] {
        auto joined = store->find("k");
        if (!joined)
            return;
        while (read.size() < length) {
            uint32_t seen = joined->getArrival().getCount();
            uint64_t present = joined->getPresentFrom(read.size());
            if (present > 0)
                read += readBack(*joined, read.size(), read.size() + present);
            else if (!joined->isBeingWritten() || !joined->getArrival().wait(seen, 5000))
                break;
        }
    });
    std::string body = pattern(4, 0, length);
    for (uint64_t at = 0; at < length; at += 100000)
        ASSERT_TRUE(object->write(at, body.data() + at, std::min<uint64_t>(100000, length - at)));
    object->releaseWriter();
    reader.join();
    EXPECT_EQ(read.size(), length);
    EXPECT_TRUE(read == body);
}

TEST_F(CacheStoreTest, CreateKeepsToTheObjectBounds) {
    settings.minObject = 1000;
    settings.maxObject = 4 * MiB;
    auto store = openStore();
    ASSERT_TRUE(store);
    const struct {
        uint64_t length;
        bool made;
    } cases[] = {{0, false}, {999, false}, {1000, true}, {4 * MiB, true}, {4 * MiB + 1, false}};
    for (const auto& c : cases)
        EXPECT_EQ(store->create("k" + std::to_string(c.length), {}, c.length) != nullptr, c.made)
            << c.length;
    // A piece past the end stops storing the object.
    auto object = store->create("short", {}, 1000);
    ASSERT_TRUE(object);
    std::string bytes(10, 'x');
    testing::internal::CaptureStdout();
    EXPECT_FALSE(object->write(995, bytes.data(), bytes.size()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("cache: not storing short: "),
              std::string::npos);
    EXPECT_TRUE(object->hasFailed());
    EXPECT_EQ(object->getPresentFrom(995), 0u);
    object->releaseWriter();
}

TEST_F(CacheStoreTest, ReplacedBodyStaysForItsReaderAndRemoveTakesVariants) {
    auto store = openStore();
    ASSERT_TRUE(store);
    const std::string key = "http://h:80/a";
    auto first = storeBody(*store, key, pattern(1, 0, 300000));
    ASSERT_TRUE(first);
    auto second = storeBody(*store, key, pattern(2, 0, 200000));
    ASSERT_TRUE(second);
    EXPECT_EQ(store->find(key), second);
    // The reader of the old body reads it to its end; its file goes with it.
    EXPECT_EQ(countObjectFiles(settings.directory), 2u);
    EXPECT_TRUE(readBack(*first, 0, 300000) == pattern(1, 0, 300000));
    first.reset();
    EXPECT_EQ(countObjectFiles(settings.directory), 1u);

    // A marker and its variants ("\n" after the key) go together; a key that
    // merely begins with the same letters stays.
    const std::string marked = "http://h:80/v";
    store->markVarying(marked);
    auto marker = store->find(marked);
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->isVaryMarker());
    EXPECT_TRUE(marker->isComplete());
    marker.reset();
    for (const std::string& variant : {marked + "\ngzip", marked + "\n", marked + "2"})
        ASSERT_TRUE(storeBody(*store, variant, pattern(3, 0, 5000))) << variant;
    EXPECT_EQ(store->getFigures().objects, 4u);
    EXPECT_TRUE(store->remove(marked));
    EXPECT_FALSE(store->remove(marked));
    for (const std::string& variant : {marked, marked + "\ngzip", marked + "\n"})
        EXPECT_EQ(store->find(variant), nullptr) << variant;
    EXPECT_TRUE(store->find(marked + "2"));

    // Removing a held object: gone from the index at once, its file when let go.
    EXPECT_TRUE(store->remove(key));
    EXPECT_EQ(store->find(key), nullptr);
    EXPECT_EQ(countObjectFiles(settings.directory), 2u);
    second.reset();
    EXPECT_EQ(countObjectFiles(settings.directory), 1u);
    store.reset();

    store = openStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->find(key), nullptr);
    EXPECT_EQ(store->find(marked + "\ngzip"), nullptr);
    EXPECT_TRUE(store->find(marked + "2"));
    EXPECT_EQ(store->getFigures().objects, 1u);
}

TEST_F(CacheStoreTest, EvictsTheLeastRecentlyUsedButNeverAHeldObject) {
    settings.sizeBytes = 12 * MiB;
    auto store = openStore();
    ASSERT_TRUE(store);
    auto keyOf = [](int __n) { return "http://h:80/" + std::to_string(__n); };
    // 0 is the oldest and stays held; 1 is used again after 3 is stored, so
    // that 2 and 3 go before it.
    auto held = storeBody(*store, keyOf(0), pattern(0, 0, 2 * MiB));
    ASSERT_TRUE(held);
    for (int n = 1; n <= 8; ++n) {
        ASSERT_TRUE(storeBody(*store, keyOf(n), pattern(static_cast<unsigned>(n), 0, 2 * MiB)))
            << n;
        if (n == 3) {
            EXPECT_TRUE(store->find(keyOf(1)));
        }
        if (n == 5) {
            EXPECT_EQ(store->find(keyOf(2)), nullptr);
            EXPECT_TRUE(store->find(keyOf(1))) << "the object used after 2 and 3 went first";
        }
        EXPECT_LE(bytesOnDisk(settings.directory), settings.sizeBytes) << "after " << n;
        EXPECT_LE(store->getFigures().bytes, settings.sizeBytes) << "after " << n;
    }
    EXPECT_TRUE(store->find(keyOf(0))) << "a held object was removed";
    EXPECT_EQ(checkPresentBytes(*held, 0), "");
    for (int n : {1, 6, 7, 8})
        EXPECT_TRUE(store->find(keyOf(n))) << n;
    for (int n : {2, 3, 4, 5})
        EXPECT_EQ(store->find(keyOf(n)), nullptr) << n;
    EXPECT_EQ(store->getFigures().evicted, 4u);
    EXPECT_EQ(countObjectFiles(settings.directory), 5u);
    held.reset();
    store.reset();
    // The bound holds after a restart with a smaller CacheSize too.
    settings.sizeBytes = 7 * MiB;
    store = openStore();
    ASSERT_TRUE(store);
    EXPECT_LE(bytesOnDisk(settings.directory), settings.sizeBytes);
    EXPECT_TRUE(store->find(keyOf(8)));
}

TEST_F(CacheStoreTest, StopsStoringOnceWhenNoRoomCanBeMade) {
    settings.sizeBytes = 24 * MiB;
    auto store = openStore();
    ASSERT_TRUE(store);
    auto held = storeBody(*store, "held", pattern(0, 0, 4 * MiB));
    ASSERT_TRUE(held);
    // 20 MiB do not fit beside the 4 held: the first 16 are reserved at
    // once, the rest cannot be.
    const uint64_t length = 20 * MiB;
    auto object = store->create("big", {}, length);
    ASSERT_TRUE(object);
    const size_t piece = 256 * 1024;
    std::string bytes = pattern(5, 0, length);
    uint64_t stored = 0;
    testing::internal::CaptureStdout();
    for (; stored < length && object->write(stored, bytes.data() + stored, piece);
         stored += piece) {
    }
    EXPECT_FALSE(object->write(stored, bytes.data() + stored, piece));
    object->releaseWriter();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "cache: not storing big: no room in CacheSize\n");
    EXPECT_TRUE(object->hasFailed());
    EXPECT_EQ(stored, 16 * MiB);
    EXPECT_LE(bytesOnDisk(settings.directory), settings.sizeBytes);
    object.reset();
    held.reset();
    store.reset();
    // What was synced before stays, and reads back.
    store = openStore();
    ASSERT_TRUE(store);
    object = store->find("big");
    ASSERT_TRUE(object);
    EXPECT_EQ(describe(object->getSpans()), "[0,16777216)");
    EXPECT_EQ(checkPresentBytes(*object, 5), "");
}

TEST_F(CacheStoreTest, OpenSaysWhyTheDirectoryCannotBeUsed) {
    std::string file = directory + "/plain";
    ASSERT_EQ(close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    std::string error;
    settings.directory = file + "/cache";
    EXPECT_EQ(CacheStore::open(settings, error), nullptr);
    EXPECT_EQ(error, "cannot make the cache directory " + settings.directory + ": Not a directory");
    // A directory that a store has open is not opened by a second.
    settings.directory = directory + "/cache";
    auto store = openStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(CacheStore::open(settings, error), nullptr);
    EXPECT_EQ(error, "CacheDirectory " + settings.directory + " is in use by another process");
    store.reset();
    EXPECT_TRUE(openStore());
}

// A child writes one object in pieces, in random order, and is killed at a
// random moment; each round may go on with the object of the round before or
// start a new one. After each kill every byte the reopened store has present
// must be the one written there, by the body the head names.
TEST_F(CacheStoreTest, KillNineAtAnyMomentLeavesOnlyWrittenBytesPresent) {
    settings.sizeBytes = 256 * MiB;
    const std::string key = "http://h:80/big";
    const uint64_t length = 24 * MiB;
    std::mt19937 random(12345);
    const int rounds = test::isSanitizedBuild ? 5 : 10;
    for (int round = 0; round < rounds; ++round) {
        unsigned seed = static_cast<unsigned>(random());
        int waitMs = static_cast<int>(random() % 90);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::minstd_rand pieces(seed);
            std::string error;
            auto store = CacheStore::open(settings, error);
            if (!store)
                _exit(2);
            auto object = store->find(key);
            unsigned bodySeed = 0;
            if (object && round % 3 != 0) {
                bodySeed = static_cast<unsigned>(std::stoul(object->getHead().text));
                if (!object->claimWriter())
                    _exit(3);
            } else {
                bodySeed = seed;
                object = store->create(key, {std::to_string(bodySeed), 0, 0}, length);
            }
            if (!object)
                _exit(3);
            // Chunks of 1 MiB in random order, each in random pieces.
            std::vector<uint64_t> chunks;
            for (uint64_t at = 0; at < length; at += MiB)
                chunks.push_back(at);
            std::shuffle(chunks.begin(), chunks.end(), pieces);
            for (uint64_t chunk : chunks) {
                for (uint64_t at = chunk; at < chunk + MiB;) {
                    uint64_t size =
                        std::min<uint64_t>(1 + pieces() % (256 * 1024), chunk + MiB - at);
                    std::string bytes = pattern(bodySeed, at, at + size);
                    if (!object->write(at, bytes.data(), bytes.size()))
                        _exit(4);
                    at += size;
                }
            }
            object->releaseWriter();
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0)
            << "the writer ended with " << WEXITSTATUS(status);

        auto store = openStore();
        ASSERT_TRUE(store);
        auto object = store->find(key);
        if (object) {
            unsigned bodySeed = static_cast<unsigned>(std::stoul(object->getHead().text));
            EXPECT_EQ(checkPresentBytes(*object, bodySeed), "")
                << "round " << round << ", spans " << describe(object->getSpans());
        }
        EXPECT_LE(countObjectFiles(settings.directory), 1u) << "round " << round;
        EXPECT_LE(bytesOnDisk(settings.directory), settings.sizeBytes);
    }
}

// A disk that fills while a body is written: write() says no, the console
// says so once, and the store keeps what was synced before. On a small tmpfs
// in a mount namespace of the test's own where it can be made; else with a
// limit on file sizes (RLIMIT_FSIZE, SIGXFSZ ignored).
TEST_F(CacheStoreTest, AFullDiskStopsStoringWithOneLine) {
    const std::string disk = directory + "/disk";
    const std::string consoleFile = directory + "/console";
    ASSERT_TRUE(fs::create_directory(disk));
    settings.directory = disk + "/cache";
    const uint64_t length = 16 * MiB;
    // The body: returns "" when all went as it should, else what did not.
    auto fillDisk = [&](bool __limitFiles) -> std::string {
        int console = ::open(consoleFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (console < 0 || dup2(console, STDOUT_FILENO) < 0)
            return "no console file";
        std::ostringstream wrong;
        std::string error;
        auto store = CacheStore::open(settings, error);
        if (!store)
            return "open: " + error;
        auto small = storeBody(*store, "small", pattern(7, 0, 256 * 1024));
        auto object = store->create("big", {}, length);
        if (!small || !small->isComplete() || !object)
            return "cannot begin";
        if (__limitFiles) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{10 * MiB, 10 * MiB};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::string bytes = pattern(8, 0, length);
        const size_t piece = 64 * 1024;
        uint64_t stored = 0;
        for (; stored < length && object->write(stored, bytes.data() + stored, piece);
             stored += piece) {
        }
        if (stored >= length || stored < 8 * MiB)
            wrong << "writes stopped at " << stored << "; ";
        if (object->write(stored, bytes.data() + stored, piece) || !object->hasFailed())
            wrong << "a write after the failure was taken; ";
        object->releaseWriter();
        object.reset();
        small.reset();
        store.reset();
        std::fflush(stdout);
        std::ifstream in(consoleFile);
        std::string line, lines;
        while (std::getline(in, line))
            lines += line + "|";
        const std::string expected =
            "cache: not storing big: " +
            std::string(__limitFiles ? "File too large" : "No space left on device") + "|";
        if (lines != expected)
            wrong << "console: " << lines << "; ";
        store = CacheStore::open(settings, error);
        if (!store)
            return wrong.str() + "reopen: " + error;
        small = store->find("small");
        object = store->find("big");
        if (!small || !small->isComplete() || checkPresentBytes(*small, 7) != "")
            wrong << "the small object was not kept; ";
        if (!object || describe(object->getSpans()) != "[0,8388608)" ||
            checkPresentBytes(*object, 8) != "")
            wrong << "the big object kept " << (object ? describe(object->getSpans()) : "nothing")
                  << "; ";
        return wrong.str();
    };
    bool made = false;
    std::string wrong = test::inChildNamespaces(
        CLONE_NEWNS,
        [&] {
            return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=12m") == 0;
        },
        [&] { return fillDisk(false); }, made);
    if (!made)
        wrong = test::inChildNamespaces(
            0, [] { return true; }, [&] { return fillDisk(true); }, made);
    ASSERT_TRUE(made);
    EXPECT_EQ(wrong, "");
}

} // namespace
