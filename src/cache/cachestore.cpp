// The download cache on disk: body files and their SQLite index (see
// cachestore.h for the layout, the crash rules and the size bound).
#include "cache/cachestore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include "cache/cacheindex.h"
#include "log/console.h"

std::atomic<CacheStore*> CacheStore::instance{nullptr};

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

// The bytes a file takes on disk, 0 when it is not there.
uint64_t diskBytes(const std::string& __path) {
    struct stat status;
    return stat(__path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_blocks) * 512 : 0;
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
        writeHandle =
            ::open(store.getObjectPath(number).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
    if (lockHandle >= 0)
        close(lockHandle);
}

std::unique_ptr<CacheStore> CacheStore::open(const CacheSettings& __settings,
                                             std::string& __error) {
    std::unique_ptr<CacheStore> store(new CacheStore(__settings));
    MutexGuard guard(store->lock);
    if (!store->takeStock(__error))
        return nullptr;
    return store;
}

bool CacheStore::prepareDirectory(const std::string& __dir, bool __keepMade, std::string& __error) {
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
    if (failure != 0) {
        __error = "cannot make the cache directory " + __dir + ": " + std::strerror(failure);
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
        if (failure != 0)
            __error = "cannot write the cache directory " + __dir + ": " + std::strerror(failure);
    }
    if (!__keepMade)
        for (auto dir = made.rbegin(); dir != made.rend(); ++dir)
            ::rmdir(dir->c_str());
    return failure == 0;
}

bool CacheStore::takeStock(std::string& __error) {
    const std::string& directory = settings.directory;
    objectsPath = directory + "/objects";
    for (const std::string& path : {directory, objectsPath})
        if (!prepareDirectory(path, true, __error))
            return false;
    // One process per directory: two would hand out the same numbers.
    lockHandle = ::open((directory + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockHandle < 0 || flock(lockHandle, LOCK_EX | LOCK_NB) != 0) {
        __error = "CacheDirectory " + directory + " is in use by another process";
        if (lockHandle < 0)
            __error = "CacheDirectory " + directory + " cannot be written: " + describeError(errno);
        return false;
    }
    struct statvfs system;
    if (statvfs(objectsPath.c_str(), &system) == 0)
        blockSize = std::max<uint64_t>(blockSize, system.f_bsize);

    std::string why;
    index = CacheIndex::open(directory + "/index.sqlite", why);
    std::vector<CacheIndex::Row> rows;
    if (index && !index->loadAll(rows))
        why = index->getError();
    if (!index || !why.empty()) {
        __error = "CacheDirectory " + directory + ": the index cannot be read: " + why;
        return false;
    }

    // The files there are; those the index does not know go.
    std::set<int64_t> files;
    std::vector<std::string> strangers;
    std::error_code code;
    for (const auto& item : std::filesystem::directory_iterator(objectsPath, code)) {
        std::string name = item.path().filename().string();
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
            if (!files.count(row.number) || stat(getObjectPath(row.number).c_str(), &status) != 0 ||
                static_cast<uint64_t>(status.st_size) < row.length) {
                dropped.push_back(row.number);
                continue;
            }
            files.erase(row.number);
            charges[row.number] = static_cast<uint64_t>(status.st_blocks) * 512 + blockSize;
        }
        kept.push_back(std::move(row));
    }
    for (const std::string& name : strangers)
        unlink((objectsPath + "/" + name).c_str());
    for (int64_t number : files)
        unlink(getObjectPath(number).c_str());
    if (!index->drop(dropped)) {
        __error =
            "CacheDirectory " + directory + ": the index cannot be written: " + index->getError();
        return false;
    }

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

std::string CacheStore::getObjectPath(int64_t __number) const {
    return objectsPath + "/" + std::to_string(__number);
}

uint64_t CacheStore::getIndexBytes(bool __bound) const {
    const std::string base = settings.directory + "/index.sqlite";
    uint64_t log = diskBytes(base + "-wal");
    if (__bound)
        log = std::max<uint64_t>(log, CacheIndex::walBytes) + indexMargin;
    return diskBytes(base) + diskBytes(base + "-shm") + log + diskBytes(settings.directory) +
           diskBytes(objectsPath);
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
        unlink(getObjectPath(__number).c_str());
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
        readHandle = ::open(getObjectPath(number).c_str(), O_RDONLY | O_CLOEXEC);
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
    std::string path = getObjectPath(number);
    int readHandle = -1;
    if (!__varyMarker) {
        // Sparse: the file has its length at once, and no blocks.
        int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0 || ftruncate(file, static_cast<off_t>(__length)) != 0 ||
            (readHandle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            printLine("cache: not storing " + describeKey(__key) + ": " + describeError(errno));
            if (file >= 0)
                close(file);
            unlink(path.c_str());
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
        unlink(path.c_str());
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
