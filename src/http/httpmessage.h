// MessageItem and HttpMessage: the ordered header fields of one request or
// response head, as they arrived (letter case, order and duplicates kept).
// Names are matched without regard to ASCII letter case, the first match wins.
// Not safe for concurrent use: callers serialise every call on one list.
#ifndef SHOAL_HTTPMESSAGE_H
#define SHOAL_HTTPMESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

class HttpSocket;

struct MessageItem {
    std::string name;
    std::string value;
};

class HttpMessage {
public:
    // A head with more fields, or more bytes of field lines, ends the exchange.
    static constexpr size_t maxFields = 200;
    static constexpr size_t maxHeadSize = 256 * 1024;

    // Empties the list and reads header lines from __sock up to the empty line
    // that ends the head. True when the head was read up to that line; false
    // when the peer closed or failed before it (the fields read so far are
    // kept), when a line is no field line (see parseHeader), or when the head
    // breaks a limit: a line over HttpSocket::maxLineLength, more than
    // maxFields fields or more than maxHeadSize bytes.
    bool parseMessage(HttpSocket* __sock);
    // Splits "name: value" and appends it. False, appending nothing, when the
    // line is no field line: it has no colon, or the text before its first
    // colon is not a token. That takes in a folded line (one that begins with
    // a blank or a tab, continuing the value above it) and a name with white
    // space before the colon: peers read such lines in different ways, some
    // as the field a trimmed name gives, so none of them is ever passed on.
    bool parseHeader(const std::string& __line);
    // True when __text is a token: one or more letters, digits and
    // !#$%&'*+-.^_`|~, the characters of a field name or a method.
    static bool isToken(const std::string& __text);
    // True when __text is a protocol version: "HTTP/", a digit, ".", a digit.
    static bool isVersion(const std::string& __text);

    // The value of the first field named __name, or "" when there is none.
    const std::string getHeader(std::string __name) const;
    // The values of every field named __name, in order.
    std::vector<std::string> getHeaderValues(std::string __name) const;
    // Gives the first field named __name the value, or appends a new field.
    void setHeader(std::string __name, std::string __value);
    // Leaves one field named __name, with the value: the first of them,
    // where it stands, or a new one put first when there is none.
    void setSoleHeader(const std::string& __name, std::string __value);
    // Removes the first field named __name; false when there is none.
    bool removeHeader(std::string __name);
    // Removes every field named __name; false when there is none.
    bool removeHeaders(const std::string& __name);
    // The fields in wire form, "name: value\r\n" each, without the empty line.
    const std::string getHeaders() const;

    // The body length that the "content-length" fields declare. False when
    // there is none, when a value is not a plain decimal number that fits 64
    // bits, or when two values disagree: then no length is known.
    bool findContentLength(uint64_t& __length) const;

    // The elements of comma-separated field values (a list of transfer
    // codings or connection options), every value of __values in turn, each
    // with the blanks and tabs around it trimmed. An empty element stays as an
    // empty token, so that "chunked," never reads as chunked alone.
    static std::vector<std::string> splitTokens(const std::vector<std::string>& __values);
    // True when an element of __values is __token, without regard to ASCII
    // letter case: "Connection: keep-alive, Close" has the token "close".
    static bool hasToken(const std::vector<std::string>& __values, const std::string& __token);

    // Reads a plain decimal number (blanks around it allowed) that fits 64 bits.
    static bool parseDecimal(const std::string& __text, uint64_t& __number);
    // Reads the start line of a head into __line, skipping empty lines in
    // front of it (line ends left over behind a body). False when the peer
    // closed or failed first, or the line runs past HttpSocket::maxLineLength.
    static bool readStartLine(HttpSocket* __sock, std::string& __line);
    // The white space that separates the words of a start line.
    static constexpr const char* blanks = " \t\v\f";
    // The word of __line that begins at the first non-blank from __pos on;
    // __pos is left just behind it. "" when no word is left.
    static std::string nextWord(const std::string& __line, size_t& __pos);
    // Whole-string comparison without regard to ASCII letter case.
    static bool isSameName(const std::string& __a, const std::string& __b);

private:
    std::vector<MessageItem> items;
};

#endif
