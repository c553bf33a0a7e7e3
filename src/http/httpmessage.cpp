/*
 * Parses and edits the header fields of one HTTP head, held in items as name/value pairs in
 * arrival order. parseMessage reads lines from the socket, hands each to parseHeader and counts
 * fields and bytes against the limits. Every lookup and edit matches names through isSameName. The
 * static helpers read start-line words, decimal numbers and comma lists, and findContentLength and
 * hasToken build on them.
 */
#include "http/httpmessage.h"

#include <algorithm>

#include "base/number.h"

#include "net/httpsocket.h"

bool HttpMessage::parseMessage(HttpSocket* __sock) {
    items.clear();
    std::string line;
    size_t headSize = 0;
    for (;;) {
        if (!__sock->receive(line))
            return false;
        // The empty line that ends the head is not counted in headSize.
        if (line.empty())
            return true;
        // The 2 counts the line end, so the lines "a: b" and "c: d" add 12 bytes.
        headSize += line.size() + 2;
        // The count is checked before the line is parsed: with maxFields fields already stored,
        // the next field line fails.
        if (items.size() >= maxFields || headSize > maxHeadSize || !parseHeader(line))
            return false;
    }
}

bool HttpMessage::readStartLine(HttpSocket* __sock, std::string& __line) {
    do {
        if (!__sock->receive(__line))
            return false;
    } while (__line.empty());
    return true;
}

bool HttpMessage::parseHeader(const std::string& __line) {
    // The name ends at the first colon, so "Host: a:80" gives the name "Host" and the value
    // "a:80".
    size_t equPos = __line.find(':');
    if (equPos == std::string::npos || !isToken(__line.substr(0, equPos)))
        return false;
    // Only spaces are skipped, and blanks behind the value stay: "X:  1 " gives "1 ", and "X:"
    // gives "".
    size_t valuePos = __line.find_first_not_of(' ', equPos + 1);
    if (valuePos == std::string::npos)
        valuePos = __line.size();
    items.push_back(MessageItem{__line.substr(0, equPos), __line.substr(valuePos)});
    return true;
}

bool HttpMessage::isToken(const std::string& __text) {
    static const char tokenChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                     "0123456789!#$%&'*+-.^_`|~";
    return !__text.empty() && __text.find_first_not_of(tokenChars) == std::string::npos;
}

bool HttpMessage::isVersion(const std::string& __text) {
    // The exact size of 8 lets "HTTP/1.1" pass and makes "HTTP/10.1" fail.
    return __text.size() == 8 && __text.compare(0, 5, "HTTP/") == 0 && __text[5] >= '0' &&
           __text[5] <= '9' && __text[6] == '.' && __text[7] >= '0' && __text[7] <= '9';
}

bool HttpMessage::isSameName(const std::string& __a, const std::string& __b) {
    if (__a.size() != __b.size())
        return false;
    for (size_t i = 0; i < __a.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(__a[i]);
        unsigned char b = static_cast<unsigned char>(__b[i]);
        // Only ASCII letters are folded; bytes above 127 are compared as they are.
        if (a >= 'A' && a <= 'Z')
            a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

const std::string HttpMessage::getHeader(std::string __name) const {
    for (const MessageItem& item : items)
        if (isSameName(item.name, __name))
            return item.value;
    return std::string();
}

std::vector<std::string> HttpMessage::getHeaderValues(std::string __name) const {
    std::vector<std::string> values;
    for (const MessageItem& item : items)
        if (isSameName(item.name, __name))
            values.push_back(item.value);
    return values;
}

namespace {

// Removes every item that __match picks; false when there was none.
template <typename Match> bool eraseItems(std::vector<MessageItem>& __items, Match __match) {
    // remove_if keeps the order of the items it leaves.
    auto matched = std::remove_if(__items.begin(), __items.end(), __match);
    bool found = matched != __items.end();
    __items.erase(matched, __items.end());
    return found;
}

} // namespace

void HttpMessage::setHeader(std::string __name, std::string __value) {
    // Only the first match changes, so later fields of the same name keep their own values.
    for (MessageItem& item : items)
        if (isSameName(item.name, __name)) {
            item.value = __value;
            return;
        }
    items.push_back(MessageItem{__name, __value});
}

void HttpMessage::setSoleHeader(const std::string& __name, std::string __value) {
    auto first = std::find_if(items.begin(), items.end(), [&](const MessageItem& item) {
        return isSameName(item.name, __name);
    });
    if (first == items.end()) {
        // A new field goes first here, while setHeader appends its new field.
        items.insert(items.begin(), MessageItem{__name, std::move(__value)});
        return;
    }
    first->value = std::move(__value);
    // The removal starts behind the first match, so that field keeps its place.
    items.erase(
        std::remove_if(first + 1, items.end(),
                       [&](const MessageItem& item) { return isSameName(item.name, __name); }),
        items.end());
}

bool HttpMessage::removeHeader(std::string __name) {
    for (auto it = items.begin(); it != items.end(); ++it)
        if (isSameName(it->name, __name)) {
            items.erase(it);
            return true;
        }
    return false;
}

bool HttpMessage::removeHeaders(const std::string& __name) {
    return eraseItems(items,
                      [&](const MessageItem& __item) { return isSameName(__item.name, __name); });
}

const std::string HttpMessage::getHeaders() const {
    std::string headers;
    for (const MessageItem& item : items)
        headers += item.name + ": " + item.value + "\r\n";
    return headers;
}

bool HttpMessage::parseDecimal(const std::string& __text, uint64_t& __number) {
    size_t pos = __text.find_first_not_of(" \t");
    if (pos == std::string::npos)
        return false;
    // Nothing but the digits between the blanks.
    size_t end = __text.find_last_not_of(" \t") + 1;
    return readDigits(__text, pos, UINT64_MAX, __number) && pos == end;
}

std::vector<std::string> HttpMessage::splitTokens(const std::vector<std::string>& __values) {
    std::vector<std::string> tokens;
    for (const std::string& value : __values) {
        size_t begin = 0;
        for (;;) {
            // When find gives npos, min clamps it to the end: "a, ,b" gives "a", "" and "b".
            size_t end = std::min(value.find(',', begin), value.size());
            std::string element = value.substr(begin, end - begin);
            size_t first = element.find_first_not_of(" \t");
            if (first == std::string::npos)
                tokens.push_back(std::string());
            else
                tokens.push_back(
                    element.substr(first, element.find_last_not_of(" \t") + 1 - first));
            // A trailing comma adds one more pass, so "chunked," also gives the token "".
            if (end == value.size())
                break;
            begin = end + 1;
        }
    }
    return tokens;
}

bool HttpMessage::hasToken(const std::vector<std::string>& __values, const std::string& __token) {
    for (const std::string& token : splitTokens(__values))
        if (isSameName(token, __token))
            return true;
    return false;
}

bool HttpMessage::findContentLength(uint64_t& __length) const {
    // The lowercase name matches fields of any letter case.
    std::vector<std::string> values = getHeaderValues("content-length");
    if (values.empty())
        return false;
    // The value of first is only compared from the second value on: "5" and "5" give 5, while "5"
    // and "6" give false.
    uint64_t first = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        uint64_t length;
        if (!parseDecimal(values[i], length) || (i > 0 && length != first))
            return false;
        first = length;
    }
    __length = first;
    return true;
}

std::string HttpMessage::nextWord(const std::string& __line, size_t& __pos) {
    // From 0, "GET  /x" gives "GET" with __pos at 3, and then "/x" with __pos at 7.
    size_t begin = __line.find_first_not_of(blanks, __pos);
    if (begin == std::string::npos) {
        // __pos is moved to the end, so each later call also gives "".
        __pos = __line.size();
        return std::string();
    }
    size_t end = __line.find_first_of(blanks, begin);
    if (end == std::string::npos)
        end = __line.size();
    __pos = end;
    return __line.substr(begin, end - begin);
}
