// The download cache on disk: body files and their SQLite index (see
// cachestore.h for the layout, the crash rules and the size bound).
#include "cache/cachestore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>

#include "cache/cacheindex.h"
#include "log/console.h"

std::atomic<CacheStore*> CacheStore::instance{nullptr};
Mutex CacheStore::troubleLock;
std::string CacheStore::trouble;

namespace {

int64_t currentTime() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string describeError(int __error) {
    return std::system_category().message(__error);
}

uint64_t roundDown(uint64_t __value, uint64_t __block) {
    return __value / __block * __block;
}

uint64_t roundUp(uint64_t __value, uint64_t __block) {
    return (__value + __block - 1) / __block * __block;
}

// What a file holding __spans takes on disk, at most: the blocks the spans
// touch, and one for its inode and extents.
uint64_t chargeOf(const std::vector<ByteSpan>& __spans, uint64_t __block) {
    uint64_t bytes = __block;
    for (const ByteSpan& span : __spans)
        bytes += roundUp(span.end, __block) - roundDown(span.begin, __block);
    return bytes;
}

// Adds __span to __spans, joining it with the spans it overlaps or touches.
void addSpan(std::vector<ByteSpan>& __spans, ByteSpan __span) {
    size_t first = 0;
    while (first < __spans.size() && __spans[first].end < __span.begin)
        ++first;
    size_t last = first;
    for (; last < __spans.size() && __spans[last].begin <= __span.end; ++last) {
        __span.begin = std::min(__span.begin, __spans[last].begin);
        __span.end = std::max(__span.end, __spans[last].end);
    }
    __spans.erase(__spans.begin() + static_cast<ptrdiff_t>(first),
                  __spans.begin() + static_cast<ptrdiff_t>(last));
    __spans.insert(__spans.begin() + static_cast<ptrdiff_t>(first), __span);
}

// A key as the console shows it: the URL, without a variant's part.
std::string describeKey(const std::string& __key) {
    return __key.substr(0, __key.find('\n'));
}

// Writes all of __data at __position; false with __error when it cannot.
bool writeAll(int __file, uint64_t __position, const char* __data, size_t __size, int& __error) {
    while (__size > 0) {
        ssize_t written = pwrite(__file, __data, __size, static_cast<off_t>(__position));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            __error = errno;
            return false;
        }
        if (written == 0) {
            __error = ENOSPC;
            return false;
        }
        __data += written;
        __size -= static_cast<size_t>(written);
        __position += static_cast<uint64_t>(written);
    }
    return true;
}

// The bytes the entry __name of the directory __handle takes on disk, 0
// when it is not there; a symbolic link is not followed.
uint64_t diskBytes(int __handle, const char* __name) {
    struct stat status;
    return fstatat(__handle, __name, &status, AT_SYMLINK_NOFOLLOW) == 0
               ? static_cast<uint64_t>(status.st_blocks) * 512
               : 0;
}

// The bytes the directory (or file) of __handle itself takes on disk.
uint64_t diskBytes(int __handle) {
    struct stat status;
    return fstat(__handle, &status) == 0 ? static_cast<uint64_t>(status.st_blocks) * 512 : 0;
}

// The names in the directory of __handle, without "." and "..".
std::vector<std::string> listNames(int __handle) {
    std::vector<std::string> names;
    int copy = fcntl(__handle, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            close(copy);
        return names;
    }
    rewinddir(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::string formatMode(mode_t __mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(__mode & 07777));
    return text;
}

// Why the directory __path, of __status, would let someone else than this
// user put files where the store looks: "" when it would not. The cache
// directory itself (__own) must be this user's and writable by nobody
// else; a directory above it may be root's too, and writable by others
// when sticky (as /tmp), for then nobody but its owner can rename or remove
// what leads to the cache.
std::string judgeDirectory(const std::string& __path, const struct stat& __status, bool __own) {
    const uid_t user = geteuid();
    if (__status.st_uid != user && (__own || __status.st_uid != 0))
        return __path + " is owned by user " + std::to_string(__status.st_uid) + ", not by user " +
               std::to_string(user) + " that shoal runs as";
    if ((__status.st_mode & 022) != 0 && (__own || (__status.st_mode & S_ISVTX) == 0))
        return __path + " is writable by group or others" +
               (__own ? "" : " without the sticky bit") + " (mode " + formatMode(__status.st_mode) +
               ")";
    return "";
}

// "/", "/a", "/a/b" for "/a/b" (and "/a/b/").
std::vector<std::string> pathPrefixes(const std::string& __path) {
    std::vector<std::string> prefixes = {"/"};
    for (size_t end = __path.find('/', 1);; end = __path.find('/', end + 1)) {
        const std::string part = __path.substr(0, end);
        if (!part.empty() && part.back() != '/')
            prefixes.push_back(part);
        if (end == std::string::npos)
            return prefixes;
    }
}

// Why __dir is not this user's own ("" when it is): the path as given, its
// directories and any symbolic link on the way, and the directories it
// leads to.
std::string checkOwnership(const std::string& __dir) {
    std::string absolute = __dir;
    if (absolute.empty() || absolute[0] != '/') {
        char* current = getcwd(nullptr, 0);
        if (!current)
            return "its path cannot be resolved: " + describeError(errno);
        absolute = std::string(current) + "/" + __dir;
        std::free(current);
    }
    const std::vector<std::string> given = pathPrefixes(absolute);
    struct stat status;
    // The last one too, when it is a link; as a directory, it is judged
    // below, as what the path leads to.
    for (size_t i = 0; i < given.size(); ++i) {
        if (lstat(given[i].c_str(), &status) != 0)
            return given[i] + " cannot be examined: " + describeError(errno);
        const uid_t user = geteuid();
        if (S_ISLNK(status.st_mode) && status.st_uid != user && status.st_uid != 0)
            return given[i] + " is a symbolic link owned by user " + std::to_string(status.st_uid);
        if (S_ISDIR(status.st_mode) && i + 1 < given.size()) {
            std::string why = judgeDirectory(given[i], status, false);
            if (!why.empty())
                return why;
        }
    }
    char* resolved = realpath(absolute.c_str(), nullptr);
    if (!resolved)
        return "its path cannot be resolved: " + describeError(errno);
    const std::vector<std::string> real = pathPrefixes(resolved);
    std::free(resolved);
    for (size_t i = 0; i < real.size(); ++i) {
        if (stat(real[i].c_str(), &status) != 0)
            return real[i] + " cannot be examined: " + describeError(errno);
        std::string why = judgeDirectory(real[i], status, i + 1 == real.size());
        if (!why.empty())
            return why;
    }
    return "";
}

// The path SQLite is to open the index of __directory by: one with no link
// on the way, for it follows none.
std::string resolveIndexPath(const std::string& __directory) {
    char* resolved = realpath(__directory.c_str(), nullptr);
    if (!resolved)
        return __directory + "/index.sqlite";
    std::string path = std::string(resolved) + "/index.sqlite";
    std::free(resolved);
    return path;
}

// The time as a file name takes it: 20261214T170300Z.
std::string formatFileTime(int64_t __time) {
    const time_t time = static_cast<time_t>(__time);
    struct tm parts {};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Opens the index of the directory __directory (__handle), loading its rows
// into __rows. One that cannot be read is moved aside (index.sqlite.bad-
// <time>, with its log) and an empty one made, which __trouble says; null,
// with why in __trouble, when no index can be used: the index is locked,
// the disk is full (__diskFull, or SQLite says so: a good index is not
// moved aside for want of room), or no new one can be made.
std::unique_ptr<CacheIndex> openIndex(int __handle, const std::string& __directory, bool __diskFull,
                                      std::vector<CacheIndex::Row>& __rows,
                                      std::string& __trouble) {
    const std::string path = __directory + "/index.sqlite";
    const std::string opened = resolveIndexPath(__directory);
    const std::string without = ": serving without the cache";
    std::string why;
    CacheIndex::Fault fault = CacheIndex::Fault::unreadable;
    std::unique_ptr<CacheIndex> index = CacheIndex::open(opened, why, fault);
    if (index && !index->loadAll(__rows)) {
        why = index->getError();
        fault = index->getFault();
        index.reset();
        __rows.clear();
    }
    if (index)
        return index;
    if (fault == CacheIndex::Fault::locked) {
        __trouble = "the index " + path + " is locked (" + why + ")" + without;
        return nullptr;
    }
    if (fault == CacheIndex::Fault::full || __diskFull) {
        __trouble =
            "the disk of CacheDirectory " + __directory + " is full (" + why + ")" + without;
        return nullptr;
    }
    const std::string aside = "index.sqlite.bad-" + formatFileTime(currentTime());
    std::string moved;
    if (renameat(__handle, "index.sqlite", __handle, aside.c_str()) == 0) {
        renameat(__handle, "index.sqlite-wal", __handle, (aside + "-wal").c_str());
        moved = ": moved aside to " + __directory + "/" + aside;
    } else if (errno != ENOENT) {
        __trouble = "the index " + path + " cannot be read (" + why + ") nor moved aside (" +
                    describeError(errno) + ")" + without;
        return nullptr;
    }
    unlinkat(__handle, "index.sqlite-shm", 0);
    std::string again;
    index = CacheIndex::open(opened, again, fault);
    if (!index) {
        __trouble = "the index " + path + " cannot be read (" + why + ")" + moved +
                    ", and a new one cannot be made (" + again + ")" + without;
        return nullptr;
    }
    __trouble =
        "the index " + path + " cannot be read (" + why + ")" + moved + ", starting an empty cache";
    return index;
}

// The number a file of objects/ is named by, or -1 when its name is not
// one as the store writes it.
int64_t numberOfName(const std::string& __name) {
    if (__name.empty() || __name.size() > 18 ||
        __name.find_first_not_of("0123456789") != std::string::npos || __name[0] == '0')
        return -1;
    return std::stoll(__name);
}

} // namespace

// ---------------------------------------------------------------- CacheObject

CacheObject::CacheObject(CacheStore& __store, int64_t __number, std::string __key,
                         uint64_t __length, bool __varyMarker, int __readHandle, Head __head,
                         std::vector<ByteSpan> __spans)
    : store(__store), number(__number), key(std::move(__key)), length(__length),
      varyMarker(__varyMarker), readHandle(__readHandle), head(std::move(__head)), spans(__spans),
      recorded(std::move(__spans)) {}

CacheObject::~CacheObject() {
    if (writing.load())
        releaseWriter();
    if (readHandle >= 0)
        close(readHandle);
    store.forget(number);
}

CacheObject::Head CacheObject::getHead() const {
    MutexGuard guard(lock);
    return head;
}

void CacheObject::updateHead(const Head& __head) {
    {
        MutexGuard guard(lock);
        head = __head;
    }
    store.recordHead(number, __head);
}

uint64_t CacheObject::getPresentFrom(uint64_t __position) const {
    MutexGuard guard(lock);
    for (const ByteSpan& span : spans)
        if (span.begin <= __position && __position < span.end)
            return span.end - __position;
    return 0;
}

std::vector<ByteSpan> CacheObject::getSpans() const {
    MutexGuard guard(lock);
    return spans;
}

bool CacheObject::claimWriter() {
    // A marker has no body, and an object whose storing stopped takes no
    // more while it is in memory.
    if (varyMarker || failed.load() || writing.exchange(true))
        return false;
    // What the store grants is asked anew: a writer before may have let its
    // reservation shrink.
    MutexGuard guard(lock);
    granted = 0;
    return true;
}

int CacheObject::getWriteHandle(int& __error) {
    MutexGuard guard(lock);
    if (writeHandle < 0) {
        writeHandle = store.openObject(number, O_RDWR | O_CREAT);
        if (writeHandle < 0)
            __error = errno;
    }
    return writeHandle;
}

bool CacheObject::write(uint64_t __position, const char* __data, size_t __size) {
    if (failed.load())
        return false;
    if (__position > length || __size > length - __position) {
        stopStoring("a piece beyond the body's length");
        return false;
    }
    if (__size == 0)
        return true;
    ByteSpan piece{__position, __position + __size};
    // Room for the blocks the piece adds, reserved ahead: the store is asked
    // only when the piece goes beyond what it granted before.
    const uint64_t block = store.blockSize;
    uint64_t needed, room;
    {
        MutexGuard guard(lock);
        std::vector<ByteSpan> after = spans;
        addSpan(after, piece);
        needed = chargeOf(after, block);
        room = granted;
    }
    if (needed > room) {
        if (!store.reserve(number, needed, roundUp(length, block) + block, room)) {
            stopStoring("no room in CacheSize");
            return false;
        }
        MutexGuard guard(lock);
        granted = room;
    }
    int error = 0;
    int file = getWriteHandle(error);
    if (file < 0 || !writeAll(file, __position, __data, __size, error)) {
        stopStoring(describeError(error));
        return false;
    }
    bool due;
    {
        MutexGuard guard(lock);
        addSpan(spans, piece);
        unsyncedBytes += __size;
        due = unsyncedBytes >= CacheStore::syncStep;
    }
    arrival.notify();
    return !due || sync();
}

bool CacheObject::sync() {
    std::vector<ByteSpan> written;
    int file;
    {
        MutexGuard guard(lock);
        written = spans;
        unsyncedBytes = 0;
        file = writeHandle;
    }
    if (file < 0)
        return true;
    // The bytes reach the disk before the index says they are there.
    if (fdatasync(file) != 0) {
        stopStoring(describeError(errno));
        return false;
    }
    std::string error;
    if (!store.recordSpans(number, written, error)) {
        stopStoring("the index cannot be written: " + error);
        return false;
    }
    MutexGuard guard(lock);
    recorded = std::move(written);
    return true;
}

void CacheObject::releaseWriter() {
    if (!failed.load())
        sync();
    std::vector<ByteSpan> present;
    {
        MutexGuard guard(lock);
        // Storing stopped (a full or failing disk): what was written and not
        // recorded is given back to the disk, so that a full one has room
        // again for the index and the next objects.
        if (failed.load() && writeHandle >= 0) {
            uint64_t from = 0;
            for (size_t i = 0; i <= recorded.size(); ++i) {
                const uint64_t to = i < recorded.size() ? recorded[i].begin : length;
                if (to > from)
                    fallocate(writeHandle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                              static_cast<off_t>(from), static_cast<off_t>(to - from));
                if (i < recorded.size())
                    from = recorded[i].end;
            }
            spans = recorded;
        }
        present = spans;
        if (writeHandle >= 0)
            close(writeHandle);
        writeHandle = -1;
    }
    store.settle(number, chargeOf(present, store.blockSize));
    writing.store(false);
    arrival.notify();
}

void CacheObject::stopStoring(const std::string& __why) {
    if (!failed.exchange(true))
        printLine("cache: not storing " + describeKey(key) + ": " + __why);
    arrival.notify();
}

// ----------------------------------------------------------------- CacheStore

CacheStore::CacheStore(CacheSettings __settings) : settings(std::move(__settings)) {}

CacheStore::~CacheStore() {
    for (int handle : {lockHandle, objectsHandle, directoryHandle})
        if (handle >= 0)
            close(handle);
}

CacheStore::Opened CacheStore::open(const CacheSettings& __settings) {
    Opened opened;
    std::unique_ptr<CacheStore> store(new CacheStore(__settings));
    bool taken;
    {
        MutexGuard guard(store->lock);
        taken = store->takeStock(opened.error, opened.trouble);
    }
    if (taken)
        opened.store = std::move(store);
    return opened;
}

void CacheStore::setTrouble(const std::string& __trouble) {
    MutexGuard guard(troubleLock);
    trouble = __trouble;
}

std::string CacheStore::getTrouble() {
    MutexGuard guard(troubleLock);
    return trouble;
}

std::string CacheStore::checkIndex(const std::string& __dir) {
    const std::string path = __dir + "/index.sqlite";
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 && errno == ENOENT)
        return "";
    std::string why;
    CacheIndex::Fault fault = CacheIndex::Fault::unreadable;
    if (CacheIndex::check(resolveIndexPath(__dir), why, fault))
        return "";
    switch (fault) {
    case CacheIndex::Fault::locked:
        return "the index " + path + " is locked (" + why +
               "): shoal would serve without the cache";
    case CacheIndex::Fault::full:
        return "the disk of CacheDirectory " + __dir + " is full (" + why +
               "): shoal would serve without the cache";
    case CacheIndex::Fault::unreadable:
        break;
    }
    return "the index " + path + " cannot be read (" + why +
           "): shoal would move it aside and start an empty cache";
}

bool CacheStore::prepareDirectory(const std::string& __dir, bool __keepMade, std::string& __error,
                                  std::string& __warning) {
    // Each directory of the path, outermost first; those made here are
    // remembered, to be removed again when not kept.
    std::vector<std::string> made;
    int failure = 0;
    for (size_t end = __dir.find('/', 1);; end = __dir.find('/', end + 1)) {
        const std::string part = __dir.substr(0, end);
        if (!part.empty() && part.back() != '/') {
            if (::mkdir(part.c_str(), 0700) == 0) {
                made.push_back(part);
            } else {
                // Some file systems say why they would not make a directory
                // before saying that it is there.
                const int error = errno;
                struct stat status {};
                if (::stat(part.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                    failure = error == EEXIST ? ENOTDIR : error;
                    break;
                }
            }
        }
        if (end == std::string::npos)
            break;
    }
    bool ready = false;
    std::string why;
    if (failure != 0) {
        __error = "cannot make the cache directory " + __dir + ": " + std::strerror(failure);
    } else if (!(why = checkOwnership(__dir)).empty()) {
        // Someone else could plant files or links where the store writes.
        __error = "the cache directory " + __dir + " is not shoal's own: " + why;
    } else {
        // A file made, written and removed: the directory takes what the
        // store will put in it.
        std::string probe = __dir + "/.shoal-check-XXXXXX";
        int fd = ::mkostemp(&probe[0], O_CLOEXEC);
        errno = 0;
        if (fd < 0 || ::write(fd, "x", 1) != 1)
            failure = errno != 0 ? errno : EIO;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
        }
        // A full disk is the store's trouble, not the configuration's.
        ready = failure == 0 || failure == ENOSPC || failure == EDQUOT;
        if (!ready)
            __error = "cannot write the cache directory " + __dir + ": " + std::strerror(failure);
        else if (failure != 0)
            __warning =
                "the disk of CacheDirectory " + __dir + " is full (" + std::strerror(failure) + ")";
    }
    // A refusal leaves nothing made behind either.
    if (!__keepMade || !ready)
        for (auto dir = made.rbegin(); dir != made.rend(); ++dir)
            ::rmdir(dir->c_str());
    return ready;
}

void CacheStore::removeLinks(int __handle, const std::string& __path) {
    for (const std::string& name : listNames(__handle)) {
        struct stat status;
        if (fstatat(__handle, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(status.st_mode))
            continue;
        char target[4096];
        ssize_t size = readlinkat(__handle, name.c_str(), target, sizeof target - 1);
        target[size < 0 ? 0 : size] = '\0';
        if (unlinkat(__handle, name.c_str(), 0) == 0)
            printLine("cache: removed the symbolic link " + __path + "/" + name + " (to " + target +
                      "): the cache follows none");
    }
}

bool CacheStore::takeStock(std::string& __error, std::string& __trouble) {
    const std::string& directory = settings.directory;
    objectsPath = directory + "/objects";
    std::string full;
    // Opened, then checked again by its handle: what the store works under
    // is the directory checked, whatever happened to its path since.
    // CacheDirectory may be reached through a link of its owner's (checked
    // by prepareDirectory()); objects/ never.
    auto openChecked = [&](int __at, const std::string& __path, const char* __name, int __flags) {
        int handle = ::openat(__at, __name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | __flags);
        struct stat status;
        std::string why = handle < 0 || fstat(handle, &status) != 0
                              ? __path + " cannot be opened: " + describeError(errno)
                              : judgeDirectory(__path, status, true);
        if (why.empty())
            return handle;
        __error = "the cache directory " + __path + " is not shoal's own: " + why;
        if (handle >= 0)
            close(handle);
        return -1;
    };
    if (!prepareDirectory(directory, true, __error, full) ||
        (directoryHandle = openChecked(AT_FDCWD, directory, directory.c_str(), 0)) < 0)
        return false;
    removeLinks(directoryHandle, directory);
    if (!prepareDirectory(objectsPath, true, __error, full) ||
        (objectsHandle = openChecked(directoryHandle, objectsPath, "objects", O_NOFOLLOW)) < 0)
        return false;
    removeLinks(objectsHandle, objectsPath);
    // One process per directory: two would hand out the same numbers.
    lockHandle = ::openat(directoryHandle, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockHandle < 0) {
        const int error = errno;
        if (error != ENOSPC && error != EDQUOT) {
            __error = "cannot write the cache directory " + directory + ": " + describeError(error);
            return false;
        }
        __trouble = "the disk of CacheDirectory " + directory + " is full (" +
                    describeError(error) + "): serving without the cache";
        return false;
    }
    if (flock(lockHandle, LOCK_EX | LOCK_NB) != 0) {
        __trouble = "CacheDirectory " + directory +
                    " is in use by another process: serving without the cache";
        return false;
    }
    struct statvfs system;
    const bool measured = fstatvfs(objectsHandle, &system) == 0;
    if (measured)
        blockSize = std::max<uint64_t>(blockSize, system.f_bsize);
    const bool diskFull = !full.empty() || (measured && system.f_bavail == 0);

    std::vector<CacheIndex::Row> rows;
    index = openIndex(directoryHandle, directory, diskFull, rows, __trouble);
    if (!index)
        return false;
    if (diskFull && __trouble.empty())
        __trouble = (full.empty() ? "the disk of CacheDirectory " + directory + " is full" : full) +
                    ": nothing more is stored until there is room";

    // The files there are; those the index does not know go, and any that
    // is not a plain file (a directory is left).
    std::set<int64_t> files;
    std::vector<std::string> strangers;
    for (const std::string& name : listNames(objectsHandle)) {
        int64_t number = numberOfName(name);
        if (number < 0)
            strangers.push_back(name);
        else
            files.insert(number);
        nextNumber = std::max(nextNumber, number + 1);
    }
    std::vector<int64_t> dropped;
    std::vector<CacheIndex::Row> kept;
    // A file counts what it really holds (st_blocks), recorded or not.
    std::map<int64_t, uint64_t> charges;
    for (CacheIndex::Row& row : rows) {
        nextNumber = std::max(nextNumber, row.number + 1);
        if (!row.varyMarker) {
            struct stat status;
            if (!files.count(row.number) ||
                fstatat(objectsHandle, std::to_string(row.number).c_str(), &status,
                        AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) < row.length) {
                dropped.push_back(row.number);
                continue;
            }
            files.erase(row.number);
            charges[row.number] = static_cast<uint64_t>(status.st_blocks) * 512 + blockSize;
        }
        kept.push_back(std::move(row));
    }
    for (const std::string& name : strangers)
        unlinkat(objectsHandle, name.c_str(), 0);
    for (int64_t number : files)
        unlinkObject(number);
    // Should the index have no room to drop them (a full disk), the rows
    // stay until the next open; their keys are free meanwhile, for a new
    // row of the key replaces the old (insert).
    index->drop(dropped);

    // The least recently used first.
    std::sort(kept.begin(), kept.end(), [](const CacheIndex::Row& __a, const CacheIndex::Row& __b) {
        return __a.lastUsed != __b.lastUsed ? __a.lastUsed < __b.lastUsed : __a.number < __b.number;
    });
    for (const CacheIndex::Row& row : kept) {
        Entry& entry = entries[row.number];
        entry.key = row.key;
        entry.length = row.length;
        entry.varyMarker = row.varyMarker;
        entry.charge = charges[row.number];
        entry.lastUsed = entry.storedLastUsed = row.lastUsed;
        entry.place = recency.insert(recency.end(), row.number);
        numbers[row.key] = row.number;
        usedBytes += entry.charge;
    }
    // CacheSize may have shrunk since.
    makeRoom(0);
    return true;
}

int CacheStore::openObject(int64_t __number, int __flags) const {
    return ::openat(objectsHandle, std::to_string(__number).c_str(),
                    __flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

void CacheStore::unlinkObject(int64_t __number) const {
    unlinkat(objectsHandle, std::to_string(__number).c_str(), 0);
}

uint64_t CacheStore::getIndexBytes(bool __bound) const {
    uint64_t log = diskBytes(directoryHandle, "index.sqlite-wal");
    if (__bound)
        log = std::max<uint64_t>(log, CacheIndex::walBytes) + indexMargin;
    return diskBytes(directoryHandle, "index.sqlite") +
           diskBytes(directoryHandle, "index.sqlite-shm") + log + diskBytes(directoryHandle) +
           diskBytes(objectsHandle);
}

bool CacheStore::isHeld(int64_t __number) const {
    auto found = held.find(__number);
    return found != held.end() && !found->second.expired();
}

bool CacheStore::makeRoom(uint64_t __bytes) {
    uint64_t indexBytes = getIndexBytes(true);
    auto next = recency.begin();
    while (usedBytes + indexBytes + __bytes > settings.sizeBytes) {
        // Markers take no room; held objects stay.
        while (next != recency.end() && (entries[*next].charge == 0 || isHeld(*next)))
            ++next;
        if (next == recency.end())
            return false;
        int64_t number = *next++;
        if (!index->drop({number}))
            return false;
        takeOut(number);
        evicted.fetch_add(1);
    }
    return true;
}

void CacheStore::takeOut(int64_t __number) {
    auto found = entries.find(__number);
    if (found == entries.end())
        return;
    Entry& entry = found->second;
    if (entry.indexed) {
        auto named = numbers.find(entry.key);
        if (named != numbers.end() && named->second == __number)
            numbers.erase(named);
        recency.erase(entry.place);
        entry.indexed = false;
    }
    // A held object's file stays until it is let go (forget()).
    if (isHeld(__number))
        return;
    if (!entry.varyMarker)
        unlinkObject(__number);
    usedBytes -= entry.charge;
    entries.erase(found);
    held.erase(__number);
}

std::vector<int64_t> CacheStore::findKeys(const std::string& __key, bool __variants) {
    std::vector<int64_t> found;
    auto named = numbers.find(__key);
    if (named != numbers.end())
        found.push_back(named->second);
    if (__variants) {
        const std::string prefix = __key + "\n";
        for (auto at = numbers.lower_bound(prefix);
             at != numbers.end() && at->first.compare(0, prefix.size(), prefix) == 0; ++at)
            found.push_back(at->second);
    }
    return found;
}

std::shared_ptr<CacheObject> CacheStore::hold(int64_t __number, int __readHandle,
                                              const CacheObject::Head& __head,
                                              std::vector<ByteSpan> __spans) {
    const Entry& entry = entries.at(__number);
    std::shared_ptr<CacheObject> object(new CacheObject(*this, __number, entry.key, entry.length,
                                                        entry.varyMarker, __readHandle, __head,
                                                        std::move(__spans)));
    held[__number] = object;
    return object;
}

std::shared_ptr<CacheObject> CacheStore::find(const std::string& __key) {
    MutexGuard guard(lock);
    auto named = numbers.find(__key);
    if (named == numbers.end())
        return nullptr;
    int64_t number = named->second;
    Entry& entry = entries.at(number);
    // The most recently used now; the index hears of it now and then.
    recency.splice(recency.end(), recency, entry.place);
    entry.lastUsed = currentTime();
    if (entry.lastUsed - entry.storedLastUsed >= lastUsedStep &&
        index->setLastUsed(number, entry.lastUsed))
        entry.storedLastUsed = entry.lastUsed;
    auto found = held.find(number);
    if (found != held.end())
        if (std::shared_ptr<CacheObject> object = found->second.lock())
            return object;
    CacheIndex::Row row;
    if (!index->load(number, row))
        return nullptr;
    int readHandle = -1;
    if (!entry.varyMarker) {
        readHandle = openObject(number, O_RDONLY);
        if (readHandle < 0) {
            // The file went behind the store's back: forget the object.
            index->drop({number});
            takeOut(number);
            return nullptr;
        }
    }
    return hold(number, readHandle, {row.head, row.requestTime, row.responseTime},
                std::move(row.spans));
}

std::shared_ptr<CacheObject> CacheStore::enter(const std::string& __key,
                                               const CacheObject::Head& __head, uint64_t __length,
                                               bool __varyMarker) {
    // The first reservation: the file's own block and the first step.
    uint64_t charge =
        __varyMarker ? 0 : blockSize + std::min(roundUp(__length, blockSize), reserveStep);
    if (!makeRoom(charge)) {
        printLine("cache: not storing " + describeKey(__key) + ": no room in CacheSize");
        return nullptr;
    }
    int64_t number = nextNumber++;
    int readHandle = -1;
    if (!__varyMarker) {
        // Sparse: the file has its length at once, and no blocks.
        int file = openObject(number, O_RDWR | O_CREAT | O_TRUNC);
        if (file < 0 || ftruncate(file, static_cast<off_t>(__length)) != 0 ||
            (readHandle = openObject(number, O_RDONLY)) < 0) {
            printLine("cache: not storing " + describeKey(__key) + ": " + describeError(errno));
            if (file >= 0)
                close(file);
            unlinkObject(number);
            return nullptr;
        }
        close(file);
    }
    // The key moves to the new row in one transaction; a body and a marker
    // replacing each other take the variants with them.
    auto named = numbers.find(__key);
    bool variants = named != numbers.end() && entries.at(named->second).varyMarker != __varyMarker;
    std::vector<int64_t> dropped = findKeys(__key, variants);
    CacheIndex::Row row;
    row.number = number;
    row.key = __key;
    row.length = __length;
    row.head = __head.text;
    row.requestTime = __head.requestTime;
    row.responseTime = __head.responseTime;
    row.varyMarker = __varyMarker;
    row.lastUsed = currentTime();
    if (!index->insert(row, dropped)) {
        printLine("cache: not storing " + describeKey(__key) +
                  ": the index cannot be written: " + index->getError());
        if (readHandle >= 0)
            close(readHandle);
        unlinkObject(number);
        return nullptr;
    }
    for (int64_t old : dropped)
        takeOut(old);
    Entry& entry = entries[number];
    entry.key = __key;
    entry.length = __length;
    entry.varyMarker = __varyMarker;
    entry.charge = charge;
    entry.lastUsed = entry.storedLastUsed = row.lastUsed;
    entry.place = recency.insert(recency.end(), number);
    numbers[__key] = number;
    usedBytes += charge;
    return hold(number, readHandle, __head, {});
}

std::shared_ptr<CacheObject>
CacheStore::create(const std::string& __key, const CacheObject::Head& __head, uint64_t __length) {
    if (__length == 0 || __length < settings.minObject || __length > settings.maxObject)
        return nullptr;
    MutexGuard guard(lock);
    std::shared_ptr<CacheObject> object = enter(__key, __head, __length, false);
    // Claimed before another connection can find it (under the store's
    // lock): an object without a writer and without bytes is one whose
    // writer left, which a finder would claim to fetch it itself.
    if (object)
        object->writing.store(true);
    return object;
}

void CacheStore::markVarying(const std::string& __key) {
    // Let go after the lock: its destructor takes it.
    std::shared_ptr<CacheObject> marker;
    MutexGuard guard(lock);
    auto named = numbers.find(__key);
    if (named != numbers.end() && entries.at(named->second).varyMarker)
        return;
    marker = enter(__key, {}, 0, true);
}

bool CacheStore::remove(const std::string& __key) {
    MutexGuard guard(lock);
    std::vector<int64_t> dropped = findKeys(__key, true);
    if (dropped.empty())
        return false;
    // On a full disk the index may have no room to note the drop: the
    // files go first then, which gives their room back, and the rows after.
    // A body's row left without its file is dropped when the store next
    // opens.
    bool noted = index->drop(dropped);
    for (int64_t number : dropped)
        takeOut(number);
    if (!noted && !index->drop(dropped))
        printLine("cache: the index cannot note that " + describeKey(__key) +
                  " was removed: " + index->getError());
    return true;
}

bool CacheStore::reserve(int64_t __number, uint64_t __bytes, uint64_t __most, uint64_t& __granted) {
    MutexGuard guard(lock);
    auto found = entries.find(__number);
    if (found == entries.end())
        return false;
    Entry& entry = found->second;
    __granted = entry.charge;
    if (entry.charge >= __bytes)
        return true;
    uint64_t target = std::max(__bytes, std::min(entry.charge + reserveStep, __most));
    // The entry's own object is held by its writer: makeRoom() leaves it.
    if (!makeRoom(target - entry.charge))
        return false;
    usedBytes += target - entry.charge;
    entry.charge = target;
    __granted = target;
    return true;
}

void CacheStore::settle(int64_t __number, uint64_t __bytes) {
    MutexGuard guard(lock);
    auto found = entries.find(__number);
    if (found == entries.end() || found->second.charge <= __bytes)
        return;
    usedBytes -= found->second.charge - __bytes;
    found->second.charge = __bytes;
}

bool CacheStore::recordSpans(int64_t __number, const std::vector<ByteSpan>& __spans,
                             std::string& __error) {
    MutexGuard guard(lock);
    auto found = entries.find(__number);
    // Replaced or removed: nothing to record.
    if (found == entries.end() || !found->second.indexed)
        return true;
    if (index->setSpans(__number, __spans))
        return true;
    __error = index->getError();
    return false;
}

void CacheStore::recordHead(int64_t __number, const CacheObject::Head& __head) {
    MutexGuard guard(lock);
    auto found = entries.find(__number);
    // Should the index refuse, it keeps the head before: the object is then
    // revalidated once more after a restart.
    if (found != entries.end() && found->second.indexed)
        index->setHead(__number, __head.text, __head.requestTime, __head.responseTime);
}

void CacheStore::forget(int64_t __number) {
    MutexGuard guard(lock);
    auto found = held.find(__number);
    // Another object of the number may have been loaded meanwhile.
    if (found == held.end() || !found->second.expired())
        return;
    held.erase(found);
    auto entry = entries.find(__number);
    if (entry != entries.end() && !entry->second.indexed)
        takeOut(__number);
}

void CacheStore::countServed(Served __served, uint64_t __bytes) {
    requests.fetch_add(1);
    requestBytes.fetch_add(__bytes);
    if (__served != Served::miss) {
        hits.fetch_add(1);
        hitBytes.fetch_add(__bytes);
    }
}

CacheStore::Figures CacheStore::getFigures() {
    Figures figures;
    figures.limit = settings.sizeBytes;
    {
        MutexGuard guard(lock);
        figures.bytes = usedBytes + getIndexBytes(false);
        for (const auto& item : entries)
            if (item.second.indexed && !item.second.varyMarker)
                ++figures.objects;
    }
    figures.requests = requests.load();
    figures.requestBytes = requestBytes.load();
    figures.hits = hits.load();
    figures.hitBytes = hitBytes.load();
    figures.evicted = evicted.load();
    return figures;
}
