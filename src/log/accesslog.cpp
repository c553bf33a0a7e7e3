/*
 * Turns an AccessRecord into the daily log's line, and hands each record to both the daily log and
 * the access file. formatLine builds the fields through formatField, which escapes and caps each
 * value, and formatTarget, which rebuilds the request target. An answer the cache served borrows
 * AccessFile::formatCode for its kind field. writeRefused fills a record for a client the listener
 * turned away and sends it through writeRecord like any other exchange.
 */
#include "log/accesslog.h"

#include <arpa/inet.h>

#include <chrono>

#include "log/accessfile.h"
#include "log/config.h"
#include "log/console.h"
#include "log/filelog.h"

// The none case breaks to the final return, so none and any value not listed read "none".
const char* AccessLog::getKindName(AccessRecord::BodyKind __kind) {
    switch (__kind) {
    case AccessRecord::BodyKind::plain:
        return "plain";
    case AccessRecord::BodyKind::chunked:
        return "chunked";
    case AccessRecord::BodyKind::accelerated:
        return "accelerated";
    case AccessRecord::BodyKind::tunnel:
        return "tunnel";
    case AccessRecord::BodyKind::none:
        break;
    }
    return "none";
}

// As in getKindName, ok and any unlisted value fall through to the final "ok".
const char* AccessLog::getOutcomeName(AccessRecord::Outcome __outcome) {
    switch (__outcome) {
    case AccessRecord::Outcome::cut:
        return "cut";
    case AccessRecord::Outcome::originFailed:
        return "origin-failed";
    case AccessRecord::Outcome::refused:
        return "refused";
    case AccessRecord::Outcome::clientRefusedCertificate:
        return "client-refused-certificate";
    case AccessRecord::Outcome::originUnverified:
        return "origin-unverified";
    case AccessRecord::Outcome::clientGone:
        return "client-gone";
    case AccessRecord::Outcome::drainCut:
        return "drain-cut";
    case AccessRecord::Outcome::ok:
        break;
    }
    return "ok";
}

bool AccessLog::isEnabled() {
    return !Config::readString("LogDirectory").empty();
}

std::string AccessLog::formatClient(const sockaddr_in& __address) {
    // Zeroed so that, should inet_ntop fail, the address part is empty and the result is just
    // ":PORT".
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &__address.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(__address.sin_port));
}

std::string AccessLog::formatTarget(const AccessRecord& __record) {
    // CONNECT is tested before https, so a CONNECT record gives "host:port" even with https set;
    // an empty method gives "", which formatField writes as "-".
    if (__record.method == "CONNECT")
        return __record.host + ":" + std::to_string(__record.port);
    if (__record.https)
        return "https://" + __record.host + __record.path;
    if (!__record.method.empty())
        return "http://" + __record.host + ":" + std::to_string(__record.port) + __record.path;
    return std::string();
}

std::string AccessLog::formatField(const std::string& __value, size_t __limit) {
    if (__value.empty())
        return "-";
    if (__value == "-")
        return "%2D";
    // Each byte gives one character or more: the first __limit + 1 bytes
    // tell whether the field is to be cut.
    std::string field = escapeText(__value.substr(0, __limit + 1));
    if (field.size() > __limit) {
        // Cut where no escape is split, and say that it was cut.
        size_t end = __limit - 3;
        if (end >= 1 && field[end - 1] == '%')
            end -= 1;
        else if (end >= 2 && field[end - 2] == '%')
            end -= 2;
        field.resize(end);
        field += "...";
    }
    return field;
}

std::string AccessLog::formatLine(const AccessRecord& __record) {
    std::string line;
    line += ' ' + formatField(__record.client, maxTargetLength);
    line += ' ' + formatField(__record.method, maxMethodLength);
    line += ' ' + formatField(formatTarget(__record), maxTargetLength);
    line += ' ' + formatField(__record.status, maxMethodLength);
    line += ' ' + std::to_string(__record.bodyBytes);
    line += ' ' + std::to_string(__record.durationMs);
    line += ' ';
    // An answer from the store says so where the kind goes, in the access
    // file's words ("HIT_OK/200"); a miss was relayed as any other.
    if (__record.cacheUse == AccessRecord::CacheUse::hit ||
        __record.cacheUse == AccessRecord::CacheUse::joined ||
        __record.cacheUse == AccessRecord::CacheUse::revalidated)
        line += AccessFile::formatCode(__record);
    else
        line += getKindName(__record.kind);
    line += ' ';
    line += getOutcomeName(__record.outcome);
    return line;
}

void AccessLog::writeRecord(const AccessRecord& __record) {
    // AccessFile::writeRecord writes nothing while its file is not open, so a record can go to the
    // daily log alone.
    FileLog::writeLine(formatLine(__record));
    AccessFile::writeRecord(__record);
}

void AccessLog::writeRefused(const sockaddr_in& __client) {
    if (!isEnabled())
        return;
    // Left at its defaults: the method, target and status are written as "-", the kind is "none"
    // and the duration is 0; startMs gives the access file's TIME.
    AccessRecord record;
    record.client = formatClient(__client);
    record.outcome = AccessRecord::Outcome::refused;
    record.startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    writeRecord(record);
}
