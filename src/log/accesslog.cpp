#include "log/accesslog.h"

#include <arpa/inet.h>

#include "log/config.h"
#include "log/console.h"
#include "log/filelog.h"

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
    case AccessRecord::Outcome::clientGone:
        return "client-gone";
    case AccessRecord::Outcome::ok:
        break;
    }
    return "ok";
}

namespace {

// Appends a space and __value as one field: "-" when empty, escaped as the
// console escapes what a client sent (escapeText), at most __limit
// characters. A value of "-" itself is encoded, so that "-" always means
// empty.
void appendField(std::string& __line, const std::string& __value, size_t __limit) {
    __line += ' ';
    if (__value.empty()) {
        __line += '-';
        return;
    }
    if (__value == "-") {
        __line += "%2D";
        return;
    }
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
    __line += field;
}

} // namespace

bool AccessLog::isEnabled() {
    return !Config::readString("LogDirectory").empty();
}

std::string AccessLog::formatClient(const sockaddr_in& __address) {
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &__address.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(__address.sin_port));
}

std::string AccessLog::formatLine(const AccessRecord& __record) {
    std::string target;
    if (__record.method == "CONNECT")
        target = __record.host + ":" + std::to_string(__record.port);
    else if (__record.https)
        target = "https://" + __record.host + __record.path;
    else if (!__record.method.empty())
        target = "http://" + __record.host + ":" + std::to_string(__record.port) + __record.path;
    std::string line;
    appendField(line, __record.client, maxTargetLength);
    appendField(line, __record.method, maxMethodLength);
    appendField(line, target, maxTargetLength);
    appendField(line, __record.status, maxMethodLength);
    line += ' ' + std::to_string(__record.bodyBytes);
    line += ' ' + std::to_string(__record.durationMs);
    line += ' ';
    line += getKindName(__record.kind);
    line += ' ';
    line += getOutcomeName(__record.outcome);
    return line;
}

void AccessLog::writeRecord(const AccessRecord& __record) {
    FileLog::writeLine(formatLine(__record));
}

void AccessLog::writeRefused(const sockaddr_in& __client) {
    if (!isEnabled())
        return;
    AccessRecord record;
    record.client = formatClient(__client);
    record.outcome = AccessRecord::Outcome::refused;
    writeRecord(record);
}
