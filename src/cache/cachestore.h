// CacheStore and CacheObject: the shared download cache on disk, under
// CacheDirectory. Each object's body is a file of its own (sparse while
// partial), named by the object's number; the index (SQLite) holds, for each
// key, the object's number, its stored head, its times, its length and the
// byte spans of the body that are present. It survives restarts.
//
// Safe against a crash at any moment: a span is recorded as present only
// after its bytes were written and synced to the file, so that after
// kill -9 or a power cut the index never claims a byte that is not the
// origin's; at start-up, files the index does not know are removed, and
// objects whose file is gone are forgotten.
//
// Bounded: the files and the index together never exceed CacheSize. Room is
// made by removing the least recently used objects, never one that is being
// read or written (a CacheObject that someone holds). A write that fails
// (a full or failing disk) stops storing that object, with one console
// line; the caller's download goes on from the origin.
//
// One CacheObject exists in memory per key while anyone holds it, so that a
// client asking for an object that another is fetching finds the very object
// the fetch writes into, and follows it as its bytes arrive (join).
//
// Any thread. The store's lock guards the index and the table of objects in
// memory; each object has a lock of its own for its spans and head.
#ifndef SHOAL_CACHESTORE_H
#define SHOAL_CACHESTORE_H

#include <atomic>
#include <cstdint>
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

    // Writing: one writer at a time. True when the caller is now the writer.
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

    // Readers that follow the object as it is written (joined clients)
    // count themselves in, so that a writer whose own client left goes on
    // while one still reads.
    void addReader() { readers.fetch_add(1); }
    void removeReader() { readers.fetch_sub(1); }
    int getReaders() const { return readers.load(); }
    // Told each time bytes arrive, and when the writer lets go.
    Signal& getArrival() { return arrival; }

    ~CacheObject();

private:
    friend class CacheStore;
    CacheObject(CacheStore& __store, int64_t __number, std::string __key, uint64_t __length,
                bool __varyMarker);

    CacheStore& store;
    const int64_t number; // the object's number: its file's name and index row
    const std::string key;
    const uint64_t length;
    const bool varyMarker;
    int readHandle = -1;  // set when made, closed when deleted
    int writeHandle = -1; // the writer's, while writing
    mutable Mutex lock;
    Head head GUARDED_BY(lock);
    // Spans present (written); the first `synced` bytes of each are synced
    // and recorded in the index.
    std::vector<ByteSpan> spans GUARDED_BY(lock);
    std::vector<ByteSpan> recorded GUARDED_BY(lock);
    uint64_t unsyncedBytes GUARDED_BY(lock) = 0;
    std::atomic<bool> writing{false};
    std::atomic<bool> failed{false};
    std::atomic<int> readers{0};
    Signal arrival;
};

class CacheStore {
public:
    // The store of the process, set at start-up when CacheDirectory is
    // configured; null when there is no cache. Not owned.
    static std::atomic<CacheStore*> instance;

    // Opens the store in __settings.directory, making it when missing, and
    // takes stock of what it holds. Null, with one line of why in __error,
    // when the directory cannot be made or written, or the index cannot be
    // opened.
    static std::unique_ptr<CacheStore> open(const CacheSettings& __settings, std::string& __error);
    ~CacheStore();

    const CacheSettings& getSettings() const { return settings; }

    // The object stored under __key, or null when there is none. It is held
    // (never removed) while the pointer lives, and becomes the most recently
    // used.
    std::shared_ptr<CacheObject> find(const std::string& __key) EXCLUDES(lock);
    // A new object for __key, of __length body bytes, with __head, none of
    // them present yet: it replaces any stored under the key (the old one's
    // file goes once nobody holds it). Null when it cannot be stored: longer
    // than maxObject or shorter than minObject, no room can be made, or the
    // disk failed.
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

    // Makes room for __bytes more, removing the least recently used objects
    // that nobody holds. False when it cannot.
    bool makeRoom(uint64_t __bytes) REQUIRES(lock);

    const CacheSettings settings;
    Mutex lock;
    std::unique_ptr<CacheIndex> index GUARDED_BY(lock);
    // The objects someone holds, by key.
    std::map<std::string, std::weak_ptr<CacheObject>> held GUARDED_BY(lock);
    uint64_t usedBytes GUARDED_BY(lock) = 0;
    std::atomic<uint64_t> requests{0}, requestBytes{0}, hits{0}, hitBytes{0}, evicted{0};
};

#endif
