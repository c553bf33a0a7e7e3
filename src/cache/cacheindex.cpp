// The index of the download cache in SQLite: one prepared statement per
// kind of change, each change of more than one row in a transaction.
#include "cache/cacheindex.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Resets a prepared statement when the scope ends, so that each use starts
// from a clean one whichever way it left.
class Reset {
public:
    // Holds the statement without owning it; finalizing stays with ~CacheIndex.
    explicit Reset(sqlite3_stmt* __statement) : statement(__statement) {}
    ~Reset() {
        // sqlite3_reset alone keeps the bound values; clearing the bindings as well means nothing
        // from the last use carries into the next.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

private:
    sqlite3_stmt* statement;
};

std::string textColumn(sqlite3_stmt* __statement, int __column) {
    // The text is read before its byte count, as SQLite asks, so the count matches the converted
    // text; a NULL column gives an empty string.
    const unsigned char* text = sqlite3_column_text(__statement, __column);
    int size = sqlite3_column_bytes(__statement, __column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
                : std::string();
}

bool bindText(sqlite3_stmt* __statement, int __at, const std::string& __text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since __text may be a temporary, as
    // encodeSpans' result is in insert() and setSpans().
    return sqlite3_bind_text(__statement, __at, __text.data(), static_cast<int>(__text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

// A decimal number of __text at __at up to the next non-digit; false when
// there is none or it overflows.
bool readNumber(const std::string& __text, size_t& __at, uint64_t& __value) {
    // __value is overwritten even when false comes back, and __at then stays behind the digits
    // read; decodeSpans gives up at once in that case.
    size_t start = __at;
    __value = 0;
    while (__at < __text.size() && __text[__at] >= '0' && __text[__at] <= '9') {
        uint64_t digit = static_cast<uint64_t>(__text[__at] - '0');
        // Example: with __value 1844674407370955161, digit 6 gives (UINT64_MAX - 6) / 10 =
        // 1844674407370955160, which is smaller, so false; digit 5 passes and makes UINT64_MAX
        // exactly.
        if (__value > (UINT64_MAX - digit) / 10)
            return false;
        __value = __value * 10 + digit;
        ++__at;
    }
    return __at > start;
}

} // namespace

CacheIndex::Fault CacheIndex::faultOf(int __code) {
    // Masking with 0xff takes the primary code out of an extended one, so SQLITE_BUSY_SNAPSHOT
    // counts as SQLITE_BUSY and gives Fault::locked.
    switch (__code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Fault::locked;
    case SQLITE_FULL:
        return Fault::full;
    default:
        return Fault::unreadable;
    }
}

int CacheIndex::readVersion(sqlite3* __db) {
    int version = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(__db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        version = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    return version;
}

bool CacheIndex::isWhole(sqlite3* __db, std::string& __error, Fault& __fault) {
    sqlite3_stmt* statement = nullptr;
    bool whole = false;
    // quick_check's first row is "ok" when the database is whole; otherwise that row names the
    // first problem, kept in __error.
    if (sqlite3_prepare_v2(__db, "PRAGMA quick_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        std::string first = textColumn(statement, 0);
        whole = first == "ok";
        if (!whole) {
            __error = "damaged: " + first;
            __fault = Fault::unreadable;
        }
    } else {
        // A failing prepare or step leaves its code and message on the connection, read from
        // there.
        __error = sqlite3_errmsg(__db);
        __fault = faultOf(sqlite3_errcode(__db));
    }
    sqlite3_finalize(statement);
    return whole;
}

std::unique_ptr<CacheIndex> CacheIndex::open(const std::string& __path, std::string& __error,
                                             Fault& __fault) {
    sqlite3* db = nullptr;
    // NOMUTEX because the connection is only used under the store's lock; NOFOLLOW refuses a
    // symbolic link at __path.
    int result = sqlite3_open_v2(__path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
    if (result != SQLITE_OK) {
        // When the open fails before a handle is made, db is null and the message comes from the
        // code alone; sqlite3_close accepts null.
        __error = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        __fault = faultOf(result);
        sqlite3_close(db);
        return nullptr;
    }
    // Owned from here on, so every early return below closes db through ~CacheIndex.
    std::unique_ptr<CacheIndex> index(new CacheIndex(db));
    // Five seconds of retries before a lock held by another connection turns into SQLITE_BUSY,
    // which faultOf makes Fault::locked.
    sqlite3_busy_timeout(db, 5000);
    // The version first: an index of another schema is emptied.
    const int version = readVersion(db);
    std::string setUp = "PRAGMA journal_mode=WAL;"
                        "PRAGMA synchronous=NORMAL;"
                        "PRAGMA wal_autocheckpoint=" +
                        std::to_string(walPages) +
                        ";"
                        "PRAGMA journal_size_limit=" +
                        std::to_string(walBytes) + ";";
    // Any other version, 0 from a new file among them, drops the objects table and makes it again
    // before recording schemaVersion: old rows are emptied, not converted.
    if (version != schemaVersion)
        setUp += "DROP TABLE IF EXISTS objects;"
                 "CREATE TABLE objects(number INTEGER PRIMARY KEY, key TEXT UNIQUE NOT NULL,"
                 " length INTEGER NOT NULL, head TEXT NOT NULL, request_time INTEGER NOT NULL,"
                 " response_time INTEGER NOT NULL, vary_marker INTEGER NOT NULL,"
                 " last_used INTEGER NOT NULL, spans TEXT NOT NULL);"
                 "PRAGMA user_version=" +
                 std::to_string(schemaVersion) + ";";
    // version < 0 means the file could not be read at all; the error and fault then come from the
    // connection's last failure.
    if (version < 0 || !index->execute(setUp.c_str()) || !index->prepare()) {
        __error = index->getError();
        __fault = index->getFault();
        return nullptr;
    }
    // The check runs after the setup, so a damaged file is found here and its index closed as the
    // null pointer returns.
    if (!isWhole(db, __error, __fault))
        return nullptr;
    return index;
}

bool CacheIndex::check(const std::string& __path, std::string& __error, Fault& __fault) {
    // Read-write though it only reads, and without making the file: the
    // last connection to close removes the log files that reading a WAL
    // database makes, which a read-only one would leave behind.
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file fails here instead of being made.
    int result = sqlite3_open_v2(__path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
    bool good = result == SQLITE_OK;
    if (!good) {
        __error = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        __fault = faultOf(result);
    } else {
        sqlite3_busy_timeout(db, 5000);
        // The version is read only to learn that the file reads as a database; its value is not
        // compared, since open() would empty another schema rather than fail.
        if (readVersion(db) < 0) {
            good = false;
            __error = sqlite3_errmsg(db);
            __fault = faultOf(sqlite3_errcode(db));
        } else {
            good = isWhole(db, __error, __fault);
        }
    }
    sqlite3_close(db);
    return good;
}

CacheIndex::~CacheIndex() {
    // Finalizing a null statement does nothing, so this also covers an index whose prepare()
    // stopped partway or never ran.
    for (sqlite3_stmt* statement :
         {selectAll, selectOne, insertRow, deleteRow, updateSpans, updateHead, updateLastUsed,
          beginStatement, commitStatement, rollbackStatement})
        sqlite3_finalize(statement);
    sqlite3_close(db);
}

bool CacheIndex::prepare() {
    struct Statement {
        sqlite3_stmt** statement;
        const char* sql;
    };
    const Statement statements[] = {
        {&selectAll, "SELECT number, key, length, vary_marker, last_used, spans FROM objects"},
        {&selectOne, "SELECT number, key, length, vary_marker, last_used, spans, head,"
                     " request_time, response_time FROM objects WHERE number = ?"},
        {&insertRow,
         "INSERT OR REPLACE INTO objects(number, key, length, vary_marker, last_used, spans,"
         " head, request_time, response_time) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {&deleteRow, "DELETE FROM objects WHERE number = ?"},
        {&updateSpans, "UPDATE objects SET spans = ? WHERE number = ?"},
        {&updateHead,
         "UPDATE objects SET head = ?, request_time = ?, response_time = ? WHERE number = ?"},
        {&updateLastUsed, "UPDATE objects SET last_used = ? WHERE number = ?"},
        {&beginStatement, "BEGIN IMMEDIATE"},
        {&commitStatement, "COMMIT"},
        {&rollbackStatement, "ROLLBACK"},
    };
    // Stops at the first statement that does not prepare; those before it stay prepared until the
    // destructor.
    for (const Statement& s : statements)
        if (sqlite3_prepare_v2(db, s.sql, -1, s.statement, nullptr) != SQLITE_OK)
            return false;
    return true;
}

bool CacheIndex::execute(const char* __sql) {
    return sqlite3_exec(db, __sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool CacheIndex::begin() {
    // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here, after the busy
    // timeout, rather than at a write inside the transaction.
    Reset reset(beginStatement);
    return sqlite3_step(beginStatement) == SQLITE_DONE;
}

bool CacheIndex::commit() {
    Reset reset(commitStatement);
    if (sqlite3_step(commitStatement) == SQLITE_DONE)
        return true;
    // A COMMIT that fails can leave the transaction open, so it is rolled back to put the
    // connection in autocommit again.
    rollback();
    return false;
}

void CacheIndex::rollback() {
    // Autocommit means no transaction is open, for instance when SQLite has already rolled it back
    // after an error; a ROLLBACK then would only fail.
    if (sqlite3_get_autocommit(db))
        return;
    Reset reset(rollbackStatement);
    sqlite3_step(rollbackStatement);
}

std::string CacheIndex::getError() const {
    return sqlite3_errmsg(db);
}

CacheIndex::Fault CacheIndex::getFault() const {
    return faultOf(sqlite3_errcode(db));
}

void CacheIndex::readSummary(sqlite3_stmt* __statement, Row& __row) {
    __row.number = sqlite3_column_int64(__statement, 0);
    __row.key = textColumn(__statement, 1);
    __row.length = static_cast<uint64_t>(sqlite3_column_int64(__statement, 2));
    __row.varyMarker = sqlite3_column_int(__statement, 3) != 0;
    __row.lastUsed = sqlite3_column_int64(__statement, 4);
    // Spans that do not decode leave the row with none, so its body counts as absent instead of
    // the load failing.
    if (!decodeSpans(textColumn(__statement, 5), __row.length, __row.spans))
        __row.spans.clear();
}

bool CacheIndex::loadAll(std::vector<Row>& __rows) {
    Reset reset(selectAll);
    int result;
    // Rows are appended to __rows; an error partway leaves those read so far there and returns
    // false.
    while ((result = sqlite3_step(selectAll)) == SQLITE_ROW) {
        Row row;
        readSummary(selectAll, row);
        __rows.push_back(std::move(row));
    }
    return result == SQLITE_DONE;
}

bool CacheIndex::load(int64_t __number, Row& __row) {
    Reset reset(selectOne);
    sqlite3_bind_int64(selectOne, 1, __number);
    // No row and a failed step both give false.
    if (sqlite3_step(selectOne) != SQLITE_ROW)
        return false;
    readSummary(selectOne, __row);
    __row.head = textColumn(selectOne, 6);
    __row.requestTime = sqlite3_column_int64(selectOne, 7);
    __row.responseTime = sqlite3_column_int64(selectOne, 8);
    return true;
}

bool CacheIndex::dropRows(const std::vector<int64_t>& __numbers) {
    for (int64_t number : __numbers) {
        Reset reset(deleteRow);
        sqlite3_bind_int64(deleteRow, 1, number);
        // Runs inside the caller's transaction; a number that has no row still steps to
        // SQLITE_DONE and counts as done.
        if (sqlite3_step(deleteRow) != SQLITE_DONE)
            return false;
    }
    return true;
}

bool CacheIndex::insert(const Row& __row, const std::vector<int64_t>& __dropped) {
    if (!begin())
        return false;
    if (!dropRows(__dropped)) {
        rollback();
        return false;
    }
    {
        Reset reset(insertRow);
        // Parameters follow insertRow's column list, not the table's order: 6 is spans, 7 head, 8
        // and 9 the times.
        bool bound =
            sqlite3_bind_int64(insertRow, 1, __row.number) == SQLITE_OK &&
            bindText(insertRow, 2, __row.key) &&
            sqlite3_bind_int64(insertRow, 3, static_cast<int64_t>(__row.length)) == SQLITE_OK &&
            sqlite3_bind_int(insertRow, 4, __row.varyMarker ? 1 : 0) == SQLITE_OK &&
            sqlite3_bind_int64(insertRow, 5, __row.lastUsed) == SQLITE_OK &&
            bindText(insertRow, 6, encodeSpans(__row.spans)) &&
            bindText(insertRow, 7, __row.head) &&
            sqlite3_bind_int64(insertRow, 8, __row.requestTime) == SQLITE_OK &&
            sqlite3_bind_int64(insertRow, 9, __row.responseTime) == SQLITE_OK;
        // INSERT OR REPLACE removes a row that shares the number or the key, which is how a row
        // left behind for the key gives way.
        if (!bound || sqlite3_step(insertRow) != SQLITE_DONE) {
            rollback();
            return false;
        }
    }
    return commit();
}

bool CacheIndex::drop(const std::vector<int64_t>& __numbers) {
    // Nothing to remove: no transaction is begun.
    if (__numbers.empty())
        return true;
    if (!begin())
        return false;
    if (!dropRows(__numbers)) {
        rollback();
        return false;
    }
    return commit();
}

bool CacheIndex::setSpans(int64_t __number, const std::vector<ByteSpan>& __spans) {
    // A single statement outside an explicit transaction, which SQLite commits alone; a number
    // with no row still succeeds and changes nothing, as with setHead and setLastUsed.
    Reset reset(updateSpans);
    return bindText(updateSpans, 1, encodeSpans(__spans)) &&
           sqlite3_bind_int64(updateSpans, 2, __number) == SQLITE_OK &&
           sqlite3_step(updateSpans) == SQLITE_DONE;
}

bool CacheIndex::setHead(int64_t __number, const std::string& __head, int64_t __requestTime,
                         int64_t __responseTime) {
    Reset reset(updateHead);
    return bindText(updateHead, 1, __head) &&
           sqlite3_bind_int64(updateHead, 2, __requestTime) == SQLITE_OK &&
           sqlite3_bind_int64(updateHead, 3, __responseTime) == SQLITE_OK &&
           sqlite3_bind_int64(updateHead, 4, __number) == SQLITE_OK &&
           sqlite3_step(updateHead) == SQLITE_DONE;
}

bool CacheIndex::setLastUsed(int64_t __number, int64_t __lastUsed) {
    Reset reset(updateLastUsed);
    return sqlite3_bind_int64(updateLastUsed, 1, __lastUsed) == SQLITE_OK &&
           sqlite3_bind_int64(updateLastUsed, 2, __number) == SQLITE_OK &&
           sqlite3_step(updateLastUsed) == SQLITE_DONE;
}

std::string CacheIndex::encodeSpans(const std::vector<ByteSpan>& __spans) {
    // Example: spans {0,100} and {200,300} give "0-100,200-300"; no spans give the empty text,
    // which decodes back to none.
    std::string text;
    for (const ByteSpan& span : __spans) {
        if (!text.empty())
            text += ',';
        text += std::to_string(span.begin) + '-' + std::to_string(span.end);
    }
    return text;
}

bool CacheIndex::decodeSpans(const std::string& __text, uint64_t __length,
                             std::vector<ByteSpan>& __spans) {
    __spans.clear();
    size_t at = 0;
    while (at < __text.size()) {
        // From the second span on a comma must come first; at moves past that character either
        // way.
        if (!__spans.empty() && __text[at++] != ',')
            return false;
        ByteSpan span{};
        // Example with __length 300: "0-100,150-300" passes, since an end may equal __length;
        // "0-100,100-200" fails as touching, "5-5" as empty.
        if (!readNumber(__text, at, span.begin) || at >= __text.size() || __text[at++] != '-' ||
            !readNumber(__text, at, span.end))
            return false;
        // In order, not empty, not touching the one before, inside the body.
        if (span.begin >= span.end || span.end > __length ||
            (!__spans.empty() && span.begin <= __spans.back().end))
            return false;
        __spans.push_back(span);
    }
    // An empty text gives no spans and true; after a false, __spans still holds the spans read
    // before the bad one.
    return true;
}
