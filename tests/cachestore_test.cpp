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
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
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

// Runs __body in a child process whose mount namespace has a tmpfs of
// __size (mount's "size=" option) at __disk: a full disk that touches no
// other. __made is false when such a namespace cannot be made here.
std::string onSmallDisk(const std::string& __disk, const char* __size,
                        const std::function<std::string()>& __body, bool& __made) {
    return test::inChildNamespaces(
        CLONE_NEWNS,
        [&] {
            return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", __disk.c_str(), "tmpfs", 0, __size) == 0;
        },
        __body, __made);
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
        CacheStore::Opened opened = CacheStore::open(settings);
        EXPECT_TRUE(opened.store) << opened.error << opened.trouble;
        EXPECT_EQ(opened.trouble, "");
        return std::move(opened.store);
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
    settings.directory = file + "/cache";
    CacheStore::Opened refused = CacheStore::open(settings);
    EXPECT_EQ(refused.store, nullptr);
    EXPECT_EQ(refused.error,
              "cannot make the cache directory " + settings.directory + ": Not a directory");
    // A directory that a store has open is not opened by a second: that one
    // runs without the cache.
    settings.directory = directory + "/cache";
    auto store = openStore();
    ASSERT_TRUE(store);
    CacheStore::Opened second = CacheStore::open(settings);
    EXPECT_EQ(second.store, nullptr);
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.trouble, "CacheDirectory " + settings.directory +
                                  " is in use by another process: serving without the cache");
    store.reset();
    EXPECT_TRUE(openStore());
}

// A directory that someone else than shoal's user could write into, or
// rename, is refused, by the check of -t and by open, with the path that
// is open to others and why: owned by another user, writable by group or
// others (the cache directory even when sticky; a directory above it
// unless sticky), or reached through another user's link. A directory
// above it owned by root, or sticky and writable by all as /tmp, is
// accepted, as is a link of shoal's own user.
TEST_F(CacheStoreTest, RefusesADirectoryOthersCouldWriteInto) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to give a directory away";
    const uid_t other = 12345;
    // Each case in a directory of its own, base/top, with the cache
    // directory base/top/cache, base/link/cache (a link to top) or base/link
    // (a link to top/cache).
    enum Link { none, toTop, toCache };
    const struct {
        const char* name;
        mode_t topMode;
        mode_t cacheMode; // 0: made by the store
        uid_t topOwner;
        uid_t cacheOwner;
        Link link;
        uid_t linkOwner;
        std::string why; // "" when accepted; TOP, CACHE and LINK stand for the paths
    } cases[] = {
        {"made by the store", 0755, 0, 0, 0, none, 0, ""},
        {"its own, 0700", 0755, 0700, 0, 0, none, 0, ""},
        {"above it sticky and open to all", 01777, 0700, 0, 0, none, 0, ""},
        {"above it its own user's", 0700, 0700, 0, 0, none, 0, ""},
        {"a link of its own user's", 0755, 0700, 0, 0, toTop, 0, ""},
        {"itself a link of its own user's", 0755, 0700, 0, 0, toCache, 0, ""},
        {"group may write", 0755, 0770, 0, 0, none, 0,
         "CACHE is writable by group or others (mode 0770)"},
        {"sticky, all may write", 0755, 01777, 0, 0, none, 0,
         "CACHE is writable by group or others (mode 1777)"},
        {"above it open to all", 0777, 0700, 0, 0, none, 0,
         "TOP is writable by group or others without the sticky bit (mode 0777)"},
        {"above it open to the group", 0775, 0, 0, 0, none, 0,
         "TOP is writable by group or others without the sticky bit (mode 0775)"},
        {"another user's", 0755, 0700, 0, other, none, 0,
         "CACHE is owned by user 12345, not by user 0 that shoal runs as"},
        {"above it another user's", 0755, 0700, other, 0, none, 0,
         "TOP is owned by user 12345, not by user 0 that shoal runs as"},
        {"another user's link", 0755, 0700, 0, 0, toTop, other,
         "LINK is a symbolic link owned by user 12345"},
        {"itself another user's link", 0755, 0700, 0, 0, toCache, other,
         "LINK is a symbolic link owned by user 12345"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string base = directory + "/case" + std::to_string(round++);
        const std::string top = base + "/top";
        const std::string cache = top + "/cache";
        const std::string link = base + "/link";
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
        if (c.cacheMode != 0) {
            ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(cache.c_str(), c.cacheMode), 0);
            ASSERT_EQ(::chown(cache.c_str(), c.cacheOwner, 0), 0);
        }
        ASSERT_EQ(::chmod(top.c_str(), c.topMode), 0);
        ASSERT_EQ(::chown(top.c_str(), c.topOwner, 0), 0);
        if (c.link != none) {
            ASSERT_EQ(::symlink(c.link == toTop ? "top" : "top/cache", link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, 0), 0);
        }
        settings.directory = c.link == toCache ? link : (c.link == toTop ? link : top) + "/cache";
        std::string why = c.why;
        for (const auto& [word, path] :
             {std::pair<std::string, std::string>{"TOP", top}, {"CACHE", cache}, {"LINK", link}})
            if (why.find(word) == 0)
                why = path + why.substr(word.size());
        const std::string expected = why.empty() ? ""
                                                 : "the cache directory " + settings.directory +
                                                       " is not shoal's own: " + why;
        std::string error, warning;
        EXPECT_EQ(CacheStore::prepareDirectory(settings.directory, false, error, warning),
                  why.empty())
            << c.name;
        EXPECT_EQ(error, expected) << c.name;
        CacheStore::Opened opened = CacheStore::open(settings);
        EXPECT_EQ(opened.error, expected) << c.name;
        EXPECT_EQ(opened.trouble, "") << c.name;
        EXPECT_EQ(opened.store != nullptr, why.empty()) << c.name;
        if (opened.store) {
            EXPECT_TRUE(storeBody(*opened.store, "a", pattern(1, 0, 5000))) << c.name;
        }
    }
}

// The store opens and removes its files under handles of its directories,
// never following a symbolic link: links found in the directory or in
// objects/ at open are removed, one console line each, and a link planted
// where the next body goes while the store is open is not written through
// (that body is not stored, with one line, and the link removed). The file
// they point at is left as it was.
TEST_F(CacheStoreTest, FollowsNoSymbolicLinkInItsDirectory) {
    const std::string victim = directory + "/victim";
    ASSERT_TRUE(test::writeFile(victim, "not the cache's\n"));
    {
        auto store = openStore();
        ASSERT_TRUE(store);
        ASSERT_TRUE(storeBody(*store, "first", pattern(1, 0, 5000)));
    }
    const std::string cache = settings.directory;
    // Object 1 is stored; 2 would be the next.
    for (const std::string& path : {cache + "/objects/2", cache + "/objects/notes",
                                    cache + "/index.sqlite-shm.old", cache + "/planted"})
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0) << path;
    testing::internal::CaptureStdout();
    auto store = CacheStore::open(settings).store;
    std::vector<std::string> lines;
    std::istringstream printed(testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(printed, line);)
        lines.push_back(line);
    ASSERT_TRUE(store);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "cache: removed the symbolic link " + cache +
                             "/index.sqlite-shm.old (to " + victim + "): the cache follows none",
                         "cache: removed the symbolic link " + cache + "/objects/2 (to " + victim +
                             "): the cache follows none",
                         "cache: removed the symbolic link " + cache + "/objects/notes (to " +
                             victim + "): the cache follows none",
                         "cache: removed the symbolic link " + cache + "/planted (to " + victim +
                             "): the cache follows none",
                     }));
    auto first = store->find("first");
    ASSERT_TRUE(first);
    EXPECT_EQ(checkPresentBytes(*first, 1), "");

    // Planted while open, where object 2's file goes.
    ASSERT_EQ(::symlink(victim.c_str(), (cache + "/objects/2").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(storeBody(*store, "second", pattern(2, 0, 5000)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "cache: not storing second: Too many levels of symbolic links\n");
    EXPECT_EQ(test::readFile(victim), "not the cache's\n");
    // The link itself is gone, not what it points at.
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache + "/objects/2")));
    EXPECT_TRUE(storeBody(*store, "third", pattern(3, 0, 5000)));
    EXPECT_EQ(test::readFile(victim), "not the cache's\n");
}

// An index that cannot be read (garbage over it, or a directory where it
// should be) is moved aside for an empty one: the store opens, empty, and
// says so, naming where the bad one went; the next open is clean.
TEST_F(CacheStoreTest, MovesAnUnreadableIndexAsideAndStartsEmpty) {
    const std::string index = settings.directory + "/index.sqlite";
    const struct {
        const char* name;
        std::function<bool()> spoil;
        std::string why;
    } cases[] = {
        {"garbage", [&] { return test::writeFile(index, std::string(8192, 'x')); },
         "file is not a database"},
        {"a directory",
         [&] {
             fs::remove(index);
             fs::remove(index + "-wal");
             fs::remove(index + "-shm");
             return fs::create_directory(index);
         },
         "unable to open database file"},
    };
    for (const auto& c : cases) {
        {
            auto store = openStore();
            ASSERT_TRUE(store);
            ASSERT_TRUE(storeBody(*store, "kept", pattern(4, 0, 5000)));
        }
        ASSERT_TRUE(c.spoil()) << c.name;
        CacheStore::Opened opened = CacheStore::open(settings);
        ASSERT_TRUE(opened.store) << c.name << ": " << opened.error << opened.trouble;
        EXPECT_EQ(opened.error, "");
        const std::string prefix = "the index " + index + " cannot be read (" + c.why +
                                   "): moved aside to " + index + ".bad-";
        EXPECT_EQ(opened.trouble.substr(0, prefix.size()), prefix) << c.name;
        EXPECT_NE(opened.trouble.find(", starting an empty cache"), std::string::npos)
            << opened.trouble;
        const size_t from = opened.trouble.find(index + ".bad-");
        const std::string aside = opened.trouble.substr(from, opened.trouble.find(',') - from);
        EXPECT_TRUE(fs::exists(aside)) << aside;
        EXPECT_FALSE(opened.store->find("kept")) << c.name;
        EXPECT_EQ(countObjectFiles(settings.directory), 0u) << c.name;
        EXPECT_TRUE(storeBody(*opened.store, "new", pattern(5, 0, 5000))) << c.name;
        opened.store.reset();
        auto again = openStore();
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->find("new")) << c.name;
        fs::remove_all(aside);
        fs::remove(aside + "-wal");
    }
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
            auto store = CacheStore::open(settings).store;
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
        CacheStore::Opened opened = CacheStore::open(settings);
        auto store = std::move(opened.store);
        if (!store)
            return "open: " + opened.error + opened.trouble;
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
        opened = CacheStore::open(settings);
        store = std::move(opened.store);
        if (!store)
            return wrong.str() + "reopen: " + opened.error + opened.trouble;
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
    std::string wrong = onSmallDisk(
        disk, "size=12m", [&] { return fillDisk(false); }, made);
    if (!made)
        wrong = test::inChildNamespaces(
            0, [] { return true; }, [&] { return fillDisk(true); }, made);
    ASSERT_TRUE(made);
    EXPECT_EQ(wrong, "");
}

// A disk already full as the store opens (a small tmpfs taken by a file of
// zeros once an object was stored): SQLite cannot even map the index, and
// the store stays off, saying that the disk is full, but the index is not
// moved aside for want of room: once the file of zeros goes, the next open
// finds the object stored before, and stores again.
TEST_F(CacheStoreTest, ADiskFullAtStartKeepsTheIndexForTheNextStart) {
    const std::string disk = directory + "/disk";
    ASSERT_TRUE(fs::create_directory(disk));
    settings.directory = disk + "/cache";
    auto body = [&]() -> std::string {
        std::ostringstream wrong;
        {
            auto store = CacheStore::open(settings).store;
            if (!store || !storeBody(*store, "kept", pattern(9, 0, 300000)))
                return "cannot store before the disk fills";
        }
        const std::string filler = disk + "/filler";
        int file = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string zeros(64 * 1024, '\0');
        while (file >= 0 && ::write(file, zeros.data(), zeros.size()) > 0) {
        }
        if (file >= 0)
            ::close(file);
        CacheStore::Opened opened = CacheStore::open(settings);
        const std::string begins =
            "the disk of CacheDirectory " + settings.directory + " is full (";
        const std::string ends = "): serving without the cache";
        if (opened.store || opened.trouble.rfind(begins, 0) != 0 ||
            opened.trouble.size() < ends.size() ||
            opened.trouble.compare(opened.trouble.size() - ends.size(), ends.size(), ends) != 0)
            wrong << "on the full disk: " << (opened.store ? "opened" : "off") << ", "
                  << opened.error << opened.trouble << "; ";
        for (const auto& item : fs::directory_iterator(settings.directory))
            if (item.path().filename().string().find(".bad-") != std::string::npos)
                wrong << "moved aside: " << item.path() << "; ";
        ::unlink(filler.c_str());
        opened = CacheStore::open(settings);
        if (!opened.store)
            return wrong.str() + "not opened with room: " + opened.error + opened.trouble;
        if (!opened.trouble.empty())
            wrong << "trouble with room: " << opened.trouble << "; ";
        auto kept = opened.store->find("kept");
        if (!kept || !kept->isComplete() || checkPresentBytes(*kept, 9) != "")
            wrong << "the stored object is gone; ";
        if (!storeBody(*opened.store, "later", pattern(10, 0, 300000)))
            wrong << "nothing stored once there was room; ";
        return wrong.str();
    };
    bool made = false;
    std::string wrong = onSmallDisk(disk, "size=4m", body, made);
    if (!made)
        GTEST_SKIP() << "no mount namespace with a tmpfs may be made here";
    EXPECT_EQ(wrong, "");
}

} // namespace
