// CacheIndex: the SQLite index of the download cache, used by CacheStore
// alone, under the store's lock (one connection, one thread at a time).
//
// One table, one row per object:
//   objects(number INTEGER PRIMARY KEY, key TEXT UNIQUE, length, head,
//           request_time, response_time, vary_marker, last_used, spans)
// `number` names the body file (objects/<number>); `spans` holds the byte
// spans of the body that are present, as text "begin-end,begin-end" in
// order (empty: none). A row is only ever changed in a transaction, so that
// moving a key to a new object (a replacement) is one step.
//
// The database runs in WAL mode with synchronous=NORMAL: after a power cut
// it is consistent but may have lost its last transactions. That is enough,
// because the store syncs a body file before it records spans of it: a
// transaction that survives only names bytes that were on the disk before
// it began, and one that is lost only makes the object shorter. The schema's
// version is PRAGMA user_version; an index of another version is emptied
// (its files then go at open as unknown ones).
#ifndef SHOAL_CACHEINDEX_H
#define SHOAL_CACHEINDEX_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/cachestore.h"

struct sqlite3;
struct sqlite3_stmt;

class CacheIndex {
public:
    // The schema this code writes.
    static constexpr int schemaVersion = 1;
    // Bounds of the write-ahead log: it is checkpointed at this many pages
    // and cut back to walBytes after, so that the store can count it.
    static constexpr int walPages = 256;
    static constexpr int64_t walBytes = 1024 * 1024;

    struct Row {
        int64_t number = 0;
        std::string key;
        uint64_t length = 0;
        std::string head;
        int64_t requestTime = 0;
        int64_t responseTime = 0;
        bool varyMarker = false;
        int64_t lastUsed = 0;
        std::vector<ByteSpan> spans;
    };

    // What kept the index from being used: another connection holds it
    // (locked), the disk has no room (full), or anything else, a file that
    // is not a database or is damaged among them (unreadable).
    enum class Fault { unreadable, locked, full };

    // Opens (or makes) the index at __path, which must not be a symbolic
    // link, and checks it (PRAGMA quick_check). Null, with why in __error
    // and __fault.
    static std::unique_ptr<CacheIndex> open(const std::string& __path, std::string& __error,
                                            Fault& __fault);
    // Reads the index at __path (which must be there) without changing it,
    // as open() would check it. False, with why in __error and __fault, when
    // open() would fail.
    static bool check(const std::string& __path, std::string& __error, Fault& __fault);
    ~CacheIndex();
    CacheIndex(const CacheIndex&) = delete;
    CacheIndex& operator=(const CacheIndex&) = delete;

    // Every row, without its head (the store keeps no heads in memory).
    // A row whose spans do not read back is given none.
    bool loadAll(std::vector<Row>& __rows);
    // The whole row of object __number; false when there is none.
    bool load(int64_t __number, Row& __row);
    // In one transaction: removes the rows of __dropped, then adds __row,
    // which replaces a row of its key left behind (one a full disk kept
    // from being dropped).
    bool insert(const Row& __row, const std::vector<int64_t>& __dropped);
    // Removes the rows of __numbers, in one transaction.
    bool drop(const std::vector<int64_t>& __numbers);
    bool setSpans(int64_t __number, const std::vector<ByteSpan>& __spans);
    bool setHead(int64_t __number, const std::string& __head, int64_t __requestTime,
                 int64_t __responseTime);
    bool setLastUsed(int64_t __number, int64_t __lastUsed);

    // The last error of SQLite, for a console line, and its kind.
    std::string getError() const;
    Fault getFault() const;

    // Spans as the `spans` column holds them, and back. False when __text
    // is not spans in order, none touching another, inside __length.
    static std::string encodeSpans(const std::vector<ByteSpan>& __spans);
    static bool decodeSpans(const std::string& __text, uint64_t __length,
                            std::vector<ByteSpan>& __spans);

private:
    explicit CacheIndex(sqlite3* __db) : db(__db) {}
    static Fault faultOf(int __code);
    // The version of the schema (-1 when it cannot be read), and whether
    // PRAGMA quick_check finds the database whole (why not in __error and
    // __fault).
    static int readVersion(sqlite3* __db);
    static bool isWhole(sqlite3* __db, std::string& __error, Fault& __fault);
    bool prepare();
    bool execute(const char* __sql);
    bool begin();
    bool commit();
    void rollback();
    bool dropRows(const std::vector<int64_t>& __numbers);
    // The columns that selectAll and selectOne begin with (number, key,
    // length, vary_marker, last_used, spans), of the row __statement is on.
    static void readSummary(sqlite3_stmt* __statement, Row& __row);

    sqlite3* db;
    // Prepared once, reset after each use.
    sqlite3_stmt* selectAll = nullptr;
    sqlite3_stmt* selectOne = nullptr;
    sqlite3_stmt* insertRow = nullptr;
    sqlite3_stmt* deleteRow = nullptr;
    sqlite3_stmt* updateSpans = nullptr;
    sqlite3_stmt* updateHead = nullptr;
    sqlite3_stmt* updateLastUsed = nullptr;
    sqlite3_stmt* beginStatement = nullptr;
    sqlite3_stmt* commitStatement = nullptr;
    sqlite3_stmt* rollbackStatement = nullptr;
};

#endif
