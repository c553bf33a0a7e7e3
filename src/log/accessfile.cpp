#include "log/accessfile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/mutex.h"
#include "log/appendfile.h"

namespace {

// Every writer of a line holds fileMutex for its write, and reopen() for the
// exchange of descriptors, so that lines never mix and none goes into a
// closed descriptor. Taken alone: nothing else is locked inside it, and it
// is taken inside no other lock.
Mutex fileMutex;
// The file now open, for appending; -1 while none is.
int fd_access GUARDED_BY(fileMutex) = -1;
// Its full path.
std::string filePath GUARDED_BY(fileMutex);
// True from a line that could not be written until one is written again (or
// the file is reopened or closed); lostLines counts the lines lost meanwhile.
bool failing GUARDED_BY(fileMutex) = false;
uint64_t lostLines GUARDED_BY(fileMutex) = 0;

int openFile(const std::string& __path) {
    return ::open(__path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, AccessFile::fileMode);
}

// The names of kinds and outcomes in the line's code ("ACCEL_OK").
const char* kindCode(AccessRecord::BodyKind __kind) {
    switch (__kind) {
    case AccessRecord::BodyKind::plain:
        return "PLAIN";
    case AccessRecord::BodyKind::chunked:
        return "CHUNKED";
    case AccessRecord::BodyKind::accelerated:
        return "ACCEL";
    case AccessRecord::BodyKind::tunnel:
        return "TUNNEL";
    case AccessRecord::BodyKind::none:
        break;
    }
    return "NONE";
}

// The name of what the cache made of an exchange, in the code's place of
// the kind: null when the answer did not come from the store (no cache, a
// miss), and its kind names it.
const char* cacheCode(AccessRecord::CacheUse __use) {
    switch (__use) {
    case AccessRecord::CacheUse::hit:
        return "HIT";
    case AccessRecord::CacheUse::joined:
        return "JOINED";
    case AccessRecord::CacheUse::revalidated:
        return "REVALIDATED";
    case AccessRecord::CacheUse::none:
    case AccessRecord::CacheUse::miss:
        break;
    }
    return nullptr;
}

const char* outcomeCode(AccessRecord::Outcome __outcome) {
    switch (__outcome) {
    case AccessRecord::Outcome::cut:
        return "CUT";
    case AccessRecord::Outcome::originFailed:
        return "ORIGIN_FAILED";
    case AccessRecord::Outcome::refused:
        return "REFUSED";
    case AccessRecord::Outcome::clientGone:
        return "CLIENT_GONE";
    case AccessRecord::Outcome::clientRefusedCertificate:
        return "CLIENT_REFUSED_CERT";
    case AccessRecord::Outcome::originUnverified:
        return "ORIGIN_UNVERIFIED";
    case AccessRecord::Outcome::drainCut:
        return "DRAIN_CUT";
    case AccessRecord::Outcome::ok:
        break;
    }
    return "OK";
}

// The address of a client "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6); a text
// without a port as it is.
std::string clientAddress(const std::string& __client) {
    const size_t colon = __client.rfind(':');
    if (colon == std::string::npos || colon + 1 == __client.size() ||
        __client.find_first_not_of("0123456789", colon + 1) != std::string::npos)
        return __client;
    std::string address = __client.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    // A bare IPv6 address ends in a group, not a port.
    return address.find(':') == std::string::npos ? address : __client;
}

// Three digits, or "000" for anything else (no status).
std::string statusDigits(const std::string& __status) {
    if (__status.size() == 3 && __status.find_first_not_of("0123456789") == std::string::npos)
        return __status;
    return "000";
}

// Ends a run of failures: tells how many lines it lost.
void tellLost() REQUIRES(fileMutex) {
    if (failing && lostLines != 0) {
        std::fprintf(stderr, "shoal: %llu access log lines lost\n",
                     static_cast<unsigned long long>(lostLines));
        std::fflush(stderr);
    }
    failing = false;
    lostLines = 0;
}

} // namespace

bool AccessFile::open(const std::string& __directory, std::string& __path, std::string& __error) {
    if (__directory.empty())
        return true;
    std::string path = __directory;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path == "/")
        path.clear();
    path += '/';
    path += fileName;
    __path = path;
    int file = openFile(path);
    if (file < 0) {
        __error = AppendFile::describeError(errno);
        return false;
    }
    MutexGuard guard(fileMutex);
    if (fd_access >= 0)
        ::close(fd_access);
    fd_access = file;
    filePath = path;
    failing = false;
    lostLines = 0;
    return true;
}

void AccessFile::reopen() {
    std::string path;
    {
        MutexGuard guard(fileMutex);
        if (fd_access < 0)
            return;
        tellLost();
        path = filePath;
    }
    // Opened outside the lock: writers go on into the old file meanwhile.
    int file = openFile(path);
    if (file < 0) {
        std::string error = AppendFile::describeError(errno);
        std::fprintf(stderr, "shoal: cannot reopen the log file %s: %s\n", path.c_str(),
                     error.c_str());
        std::fflush(stderr);
        return;
    }
    int old = -1;
    {
        MutexGuard guard(fileMutex);
        old = fd_access;
        fd_access = file;
    }
    ::close(old);
}

void AccessFile::close() {
    MutexGuard guard(fileMutex);
    tellLost();
    if (fd_access >= 0) {
        ::close(fd_access);
        fd_access = -1;
    }
    filePath.clear();
}

std::string AccessFile::formatLine(const AccessRecord& __record) {
    // squid logs when the exchange ended.
    int64_t endMs = __record.startMs + static_cast<int64_t>(__record.durationMs);
    if (endMs < 0)
        endMs = 0;
    char head[64];
    std::snprintf(head, sizeof head, "%lld.%03d %6u ", static_cast<long long>(endMs / 1000),
                  static_cast<int>(endMs % 1000), static_cast<unsigned>(__record.durationMs));
    std::string line = head;
    line += AccessLog::formatField(clientAddress(__record.client), AccessLog::maxTargetLength);
    line += ' ' + formatCode(__record);
    line += ' ' + std::to_string(__record.bodyBytes);
    line += ' ' + AccessLog::formatField(__record.method, AccessLog::maxMethodLength);
    line +=
        ' ' + AccessLog::formatField(AccessLog::formatTarget(__record), AccessLog::maxTargetLength);
    line += " - ";
    line += __record.origin.empty()
                ? std::string("HIER_NONE/-")
                : "DIRECT/" + AccessLog::formatField(__record.origin, maxOriginLength);
    line += ' ' + AccessLog::formatField(__record.contentType, maxTypeLength);
    line += '\n';
    return line;
}

std::string AccessFile::formatCode(const AccessRecord& __record) {
    const char* cache = cacheCode(__record.cacheUse);
    std::string code = cache ? cache : kindCode(__record.kind);
    code += '_';
    code += outcomeCode(__record.outcome);
    code += '/';
    code += statusDigits(__record.status);
    return code;
}

void AccessFile::writeRecord(const AccessRecord& __record) {
    const std::string line = formatLine(__record);
    MutexGuard guard(fileMutex);
    if (fd_access < 0)
        return;
    std::string error;
    if (AppendFile::appendWhole(fd_access, line, error)) {
        tellLost();
        return;
    }
    if (!failing) {
        std::fprintf(stderr, "shoal: cannot write the log file %s: %s\n", filePath.c_str(),
                     error.c_str());
        std::fflush(stderr);
        failing = true;
    }
    ++lostLines;
}
