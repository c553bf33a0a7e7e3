// CacheStore and CacheObject: the shared download cache on disk, under
// CacheDirectory. Each object's body is a file of its own (sparse while
// partial), named by the object's number; the index (SQLite) holds, for each
// key, the object's number, its stored head, its times, its length and the
// byte spans of the body that are present. It survives restarts.
//
// Layout: CacheDirectory/index.sqlite (with its -wal and -shm files) and
// CacheDirectory/objects/<number>, flat, and CacheDirectory/lock, which the
// store holds locked (flock) so that a second process cannot use the
// directory at the same time. Numbers only grow while the process
// runs, so that a file name never stands for two bodies in one run; at open
// the next number is above every one in the index or on disk.
//
// Safe against a crash at any moment: a body file is made at its full length
// with ftruncate (sparse), written with pwrite at each piece's position, and
// every 8 MiB written, and when the writer lets go, synced with fdatasync
// before the spans written so far are recorded in the index. So a span in
// the index was on the disk before it was recorded, and after kill -9 or a
// power cut the index never claims a byte that is not the origin's; what
// was written but not yet recorded is lost, and fetched again. Readers in
// this process follow the spans in memory (the bytes are in the page cache
// once pwrite returns). At open, files the index does not know (and *.tmp)
// are removed, and rows whose file is gone or shorter than their length are
// dropped.
//
// Bounded: the files and the index together never exceed CacheSize. A file
// counts the blocks its written spans touch (each span rounded out to the
// file system's block, at least 4096 bytes) and one block more for its
// inode and extents: that is what the file holds on disk, or a little more,
// without asking the file system at each write; at open a file counts its
// real blocks (st_blocks) and the extra block. The index counts its files'
// sizes when measured, its write-ahead log at its bound (CacheIndex::walBytes)
// and a margin for growth. A writer reserves room ahead, 16 MiB at a time
// (or the rest of its body when less), making room by removing the least
// recently used objects, never one that someone holds (a CacheObject alive):
// when no room can be made, the write fails and storing stops. When the
// writer lets go, its reservation shrinks to what it wrote. A body longer
// than CacheMaxObject or shorter than CacheMinObject is never begun.
//
// A write that fails (a full or failing disk, no room) stops storing that
// object, with one console line; the caller's download goes on from the
// origin. The object keeps what was recorded before the failure: those bytes
// were written and synced, so they are the origin's; nothing after the
// failure is recorded.
//
// Replacing: a new object for a key gets a new number and file; the key's row
// moves to it in one transaction. The old file goes when the old object is
// no longer held (at once when nobody holds it), so that a reader of the old
// body reads it to its end. remove() (PURGE) drops a key and its variants:
// the keys that begin with the key and "\n", as CachePolicy::makeVariantKey
// makes them.
//
// The proxy's own: a directory that another user could write into (or
// rename a directory above it) could be given links that turn the store's
// writes onto any file the proxy may write. So CacheDirectory must belong
// to the user shoal runs as and be writable by nobody else, and every
// directory above it belong to that user or root and be writable by others
// only when sticky; else start-up stops (prepareDirectory()). The store
// then works under handles of the directory and of objects/, checked again
// by fstat: files are opened with openat and O_NOFOLLOW, removed with
// unlinkat, and a symbolic link found there at open is removed, with one
// console line.
//
// A bad store never stops the proxy: an index that cannot be read (not a
// database, damaged as PRAGMA quick_check finds it) is moved aside to
// index.sqlite.bad-<time> and an empty one made, the bodies then going as
// unknown files; a locked index, a directory in use by another process, or
// a disk too full for an index leaves the proxy without the cache; a full
// disk with a good index opens the store, which stores again once there is
// room. open() says which (Opened::trouble), and main prints it.
//
// One CacheObject exists in memory per key while anyone holds it, so that a
// client asking for an object that another is fetching finds the very object
// the fetch writes into, and follows it as its bytes arrive (join). A found
// object becomes the most recently used; its time of last use goes to the
// index only when it moved by a minute or more, so that a hit costs no write.
//
// Any thread. The store's lock guards the index and the tables in memory;
// each object has a lock of its own for its spans and head. Neither lock is
// taken inside the other, and no lock is held across an fdatasync. Every
// CacheObject must be let go before its store is deleted.
#ifndef SHOAL_CACHESTORE_H
#define SHOAL_CACHESTORE_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/signals.h"

class CacheIndex;
class CacheStore;

struct CacheSettings {
    std::string directory;
    uint64_t sizeBytes = 0; // CacheSize, in bytes
    uint64_t minObject = 0; // CacheMinObject: a shorter body is not stored
    uint64_t maxObject = 0; // CacheMaxObject, in bytes: a longer body is not stored
};

// Byte spans [begin, end) of a body, in order, none touching another.
struct ByteSpan {
    uint64_t begin;
    uint64_t end;
};

class CacheObject {
public:
    // The stored head as the index keeps it: the status line and the header
    // fields in wire form, without the empty line; and the times the policy
    // judges it by (CachePolicy::Times), whole seconds since the epoch.
    struct Head {
        std::string text;
        int64_t requestTime = 0;
        int64_t responseTime = 0;
    };

    const std::string& getKey() const { return key; }
    uint64_t getLength() const { return length; }
    // A marker only: the answers of this key vary on Accept-Encoding, and
    // each is stored under its variant key (CachePolicy::makeVariantKey).
    bool isVaryMarker() const { return varyMarker; }

    Head getHead() const EXCLUDES(lock);
    // Replaces the stored head (after a revalidation), in memory and index.
    void updateHead(const Head& __head) EXCLUDES(lock);

    // How many bytes are present from __position on without a gap (0 when
    // the byte at __position is not).
    uint64_t getPresentFrom(uint64_t __position) const EXCLUDES(lock);
    bool isComplete() const { return getPresentFrom(0) == length; }
    // The spans present, in order.
    std::vector<ByteSpan> getSpans() const EXCLUDES(lock);
    // The body file, open for reading (pread, sendfile), -1 when it cannot
    // be opened. Valid while the object is held.
    int getFile() const { return readHandle; }

    // Writing: one writer at a time. True when the caller is now the writer;
    // false too for a marker, and for an object whose storing stopped.
    bool claimWriter();
    bool isBeingWritten() const { return writing.load(); }
    // Stores __size bytes at __position. False when storing stopped: the
    // disk failed or filled, or no room could be made (one console line
    // says so, once): the caller goes on without storing. Writer only.
    bool write(uint64_t __position, const char* __data, size_t __size) EXCLUDES(lock);
    // True once storing stopped for this object (a failed write).
    bool hasFailed() const { return failed.load(); }
    // Syncs what was written, records it as present and lets the writer's
    // claim go. Writer only.
    void releaseWriter() EXCLUDES(lock);

    // Told each time bytes arrive, and when the writer lets go.
    Signal& getArrival() { return arrival; }

    ~CacheObject();

private:
    friend class CacheStore;
    // __readHandle: the file open for reading (the object owns it), or -1.
    CacheObject(CacheStore& __store, int64_t __number, std::string __key, uint64_t __length,
                bool __varyMarker, int __readHandle, Head __head, std::vector<ByteSpan> __spans);

    // Syncs the file and records the spans written so far. False when
    // either failed (storing stopped). Writer only.
    bool sync() EXCLUDES(lock);
    // Stops storing, with one console line saying why.
    void stopStoring(const std::string& __why);
    // The file, open for writing, or -1 (and __error) when it cannot be
    // opened. Writer only.
    int getWriteHandle(int& __error) EXCLUDES(lock);

    CacheStore& store;
    const int64_t number; // the object's number: its file's name and index row
    const std::string key;
    const uint64_t length;
    const bool varyMarker;
    const int readHandle; // opened by the store, closed when deleted
    mutable Mutex lock;
    // The writer's handle, opened at its first write; closed when it lets
    // go. Writers (one at a time, handed over by `writing`).
    int writeHandle GUARDED_BY(lock) = -1;
    Head head GUARDED_BY(lock);
    // Spans present: written, readable in this process. Written by the
    // writer, read by any thread.
    std::vector<ByteSpan> spans GUARDED_BY(lock);
    // Of them, those the index holds (synced first).
    std::vector<ByteSpan> recorded GUARDED_BY(lock);
    // The charge the store has granted the writer so far: a piece within
    // it needs no look at the store. Writer (reset as a claim begins).
    uint64_t granted GUARDED_BY(lock) = 0;
    // Bytes written since the last sync. Writer.
    uint64_t unsyncedBytes GUARDED_BY(lock) = 0;
    std::atomic<bool> writing{false};
    std::atomic<bool> failed{false};
    Signal arrival;
};

class CacheStore {
public:
    // The store of the process, set at start-up when CacheDirectory is
    // configured; null when there is no cache. Not owned.
    static std::atomic<CacheStore*> instance;

    // What open() came to. With an error the store is refused: the
    // directory cannot be made or written, or it is not the proxy's own
    // (prepareDirectory()); start-up stops. Trouble is a bad store, which
    // never stops the proxy: with a store, the index could not be read and
    // was moved aside (index.sqlite.bad-<time>) for an empty one, or the
    // disk is full; without one, the index is locked, the directory is in
    // use by another process, or the disk is too full for an index, and the
    // proxy serves without the cache.
    struct Opened {
        std::unique_ptr<CacheStore> store;
        std::string error;
        std::string trouble;
    };
    // Opens the store in __settings.directory, making it when missing, and
    // takes stock of what it holds. Symbolic links found in the directory
    // or in objects/ are removed, one console line each.
    static Opened open(const CacheSettings& __settings);
    ~CacheStore();

    const CacheSettings& getSettings() const { return settings; }

    // Checks that __dir (CacheDirectory, or a directory in it) can be made,
    // written and trusted: makes it with the parents it lacks (mode 0700),
    // checks that nobody but this user could put anything in it, then
    // makes, writes and removes a file in it. With __keepMade false (-t) the
    // directories it made are removed again, so that a check leaves nothing
    // behind. False with one line in __error, naming the directory and the
    // reason: "cannot make the cache directory DIR: REASON", "cannot write
    // the cache directory DIR: REASON" or "the cache directory DIR is not
    // shoal's own: PATH is ...": __dir must be owned by the user shoal runs
    // as and writable by nobody else; each directory above it owned by that
    // user or root, and writable by group or others only when sticky. A
    // disk without room is no reason to refuse: true then, with why in
    // __warning. open() prepares the directory and its objects so, keeping
    // them.
    static bool prepareDirectory(const std::string& __dir, bool __keepMade, std::string& __error,
                                 std::string& __warning);
    // What the index in __dir would make open() do, for -t: "" when it
    // reads (or is not there yet), else one line of why, as a warning.
    static std::string checkIndex(const std::string& __dir);

    // What went wrong with the store at start-up ("" when nothing), as the
    // status page shows it: open()'s trouble, set by main.
    static void setTrouble(const std::string& __trouble) EXCLUDES(troubleLock);
    static std::string getTrouble() EXCLUDES(troubleLock);

    // The object stored under __key, or null when there is none. It is held
    // (never removed) while the pointer lives, and becomes the most recently
    // used.
    std::shared_ptr<CacheObject> find(const std::string& __key) EXCLUDES(lock);
    // A new object for __key, of __length body bytes, with __head, none of
    // them present yet, its writer claimed by the caller (who lets it go
    // with releaseWriter()): it replaces any stored under the key (the old
    // one's file goes once nobody holds it). Null when it cannot be stored:
    // longer than maxObject or shorter than minObject, no room can be made,
    // or the disk failed.
    std::shared_ptr<CacheObject> create(const std::string& __key, const CacheObject::Head& __head,
                                        uint64_t __length) EXCLUDES(lock);
    // Records that the answers of __key vary on Accept-Encoding (a marker
    // object, no body).
    void markVarying(const std::string& __key) EXCLUDES(lock);
    // Drops the object stored under __key (a PURGE), with the variants of a
    // marker. True when there was one.
    bool remove(const std::string& __key) EXCLUDES(lock);

    // What an exchange the cache took part in came to, for the figures.
    enum class Served { miss, hit, joined, revalidated };
    void countServed(Served __served, uint64_t __bytes);

    struct Figures {
        uint64_t bytes = 0;   // files and index on disk
        uint64_t limit = 0;   // CacheSize
        uint64_t objects = 0; // stored objects (markers not counted)
        // GET exchanges the cache could answer, and their body bytes:
        uint64_t requests = 0, requestBytes = 0;
        // of them served from the store (hit, joined, revalidated):
        uint64_t hits = 0, hitBytes = 0;
        uint64_t evicted = 0; // objects removed to make room
    };
    Figures getFigures() EXCLUDES(lock);

private:
    friend class CacheObject;
    explicit CacheStore(CacheSettings __settings);

    // A writer reserves room ahead in steps of this.
    static constexpr uint64_t reserveStep = 16 * 1024 * 1024;
    // A writer syncs and records its spans after this many bytes.
    static constexpr uint64_t syncStep = 8 * 1024 * 1024;
    // A time of last use goes to the index when it moved by this many seconds.
    static constexpr int64_t lastUsedStep = 60;
    // Room kept for the index's main file to grow between measurements.
    static constexpr uint64_t indexMargin = 256 * 1024;

    // What the store knows of an object: of each row of the index, and of
    // each object taken out of it (replaced or removed) that is still held
    // and whose file stays until it is let go.
    struct Entry {
        std::string key;
        uint64_t length = 0;
        bool varyMarker = false;
        // Bytes counted in usedBytes for its file: its blocks, and what its
        // writer reserved.
        uint64_t charge = 0;
        int64_t lastUsed = 0;       // in memory
        int64_t storedLastUsed = 0; // as the index has it
        // In the index (and in `numbers` and `recency`); false once taken
        // out while held.
        bool indexed = true;
        std::list<int64_t>::iterator place; // in recency, while indexed
    };

    // Makes the directory, takes stock of the index and the files. False
    // with __error when the directory is refused; __trouble says what was
    // wrong with the store (false too when it cannot be used at all).
    bool takeStock(std::string& __error, std::string& __trouble) REQUIRES(lock);
    // Removes the symbolic links in the directory of __handle, each with one
    // console line naming it (__path).
    static void removeLinks(int __handle, const std::string& __path);
    // Makes room for __bytes more, removing the least recently used objects
    // that nobody holds. False when it cannot.
    bool makeRoom(uint64_t __bytes) REQUIRES(lock);
    // Bytes of the index on disk (its files and the directories); with
    // __bound, its log counted at its bound and a margin for growth.
    uint64_t getIndexBytes(bool __bound) const;
    // Opens object __number's file under the objects' handle, never
    // following a symbolic link.
    int openObject(int64_t __number, int __flags) const;
    void unlinkObject(int64_t __number) const;
    bool isHeld(int64_t __number) const REQUIRES(lock);
    // Takes __number out of the tables in memory (the index row is the
    // caller's): its file goes now when nobody holds it, else when it is let
    // go.
    void takeOut(int64_t __number) REQUIRES(lock);
    // The numbers of __key and, with __variants, of the keys of its variants.
    std::vector<int64_t> findKeys(const std::string& __key, bool __variants) REQUIRES(lock);
    // Adds an object made or loaded, held by the returned pointer.
    std::shared_ptr<CacheObject> hold(int64_t __number, int __readHandle,
                                      const CacheObject::Head& __head,
                                      std::vector<ByteSpan> __spans) REQUIRES(lock);
    // Enters a new row for __key, replacing what was stored under it (with
    // its variants when it changes between a marker and a body).
    std::shared_ptr<CacheObject> enter(const std::string& __key, const CacheObject::Head& __head,
                                       uint64_t __length, bool __varyMarker) REQUIRES(lock);

    // Called by objects. The charge of __number grows to __bytes (in steps,
    // up to __most), which __granted then tells: false when no room can be
    // made.
    bool reserve(int64_t __number, uint64_t __bytes, uint64_t __most, uint64_t& __granted)
        EXCLUDES(lock);
    // Its charge shrinks to __bytes (the writer let go).
    void settle(int64_t __number, uint64_t __bytes) EXCLUDES(lock);
    // Records __spans of __number in the index; false, with why in __error,
    // when that failed.
    bool recordSpans(int64_t __number, const std::vector<ByteSpan>& __spans, std::string& __error)
        EXCLUDES(lock);
    void recordHead(int64_t __number, const CacheObject::Head& __head) EXCLUDES(lock);
    // The object of __number was let go (its destructor).
    void forget(int64_t __number) EXCLUDES(lock);

    const CacheSettings settings;
    std::string objectsPath;   // CacheDirectory/objects, set by open()
    uint64_t blockSize = 4096; // of the file system, set by open()
    int lockHandle = -1;       // CacheDirectory/lock, locked (flock) while open
    // CacheDirectory and its objects/, open while the store is: the files are
    // opened and removed under them (openat, unlinkat), never through a path
    // someone could turn into a symbolic link.
    int directoryHandle = -1;
    int objectsHandle = -1;
    Mutex lock;
    std::unique_ptr<CacheIndex> index GUARDED_BY(lock);
    std::map<int64_t, Entry> entries GUARDED_BY(lock);
    // The number stored under each key: the entries in the index.
    std::map<std::string, int64_t> numbers GUARDED_BY(lock);
    // The numbers in the index, the least recently used first.
    std::list<int64_t> recency GUARDED_BY(lock);
    // The objects in memory, by number: held while the pointer is alive.
    std::map<int64_t, std::weak_ptr<CacheObject>> held GUARDED_BY(lock);
    int64_t nextNumber GUARDED_BY(lock) = 1;
    // The sum of the entries' charges.
    uint64_t usedBytes GUARDED_BY(lock) = 0;
    std::atomic<uint64_t> requests{0}, requestBytes{0}, hits{0}, hitBytes{0}, evicted{0};

    static Mutex troubleLock;
    static std::string trouble GUARDED_BY(troubleLock);
};

#endif
