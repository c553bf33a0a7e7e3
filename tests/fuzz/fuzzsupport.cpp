/*
 * Gives the fuzz targets a live connection and reference readers to judge the code under test
 * against. Wire connects a raw loopback stream to an HttpSocket accepted from one shared listener,
 * writes the input into the raw end and collects whatever the code under test writes back. A
 * target builds a Wire, runs the code on its HttpSocket, then calls output(), which ends the
 * HttpSocket side and reads the raw end to its close. scanHead, scanChunked and scanStrictChunked
 * rebuild from the same bytes what a head or chunked body should yield, and the small text
 * predicates check single lines and fields.
 */
#include "fuzzsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http/httpmessage.h"

namespace fuzz {

namespace {

// Inputs up to this size are written, and their outputs read, without threads:
// they fit the enlarged socket buffers many times over.
constexpr size_t smallInput = 64 * 1024;
// Asked for both directions of every stream end; smallInput relies on this being many times larger
// than it.
constexpr int socketBuffer = 1024 * 1024;

void enlargeBuffers(int __fd) {
    setsockopt(__fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
    setsockopt(__fd, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
}

// The listener for every stream of the process; never freed, since the
// process ends while inputs may still be run.
HttpSocket& listener() {
    static HttpSocket* socket = [] {
        HttpSocket* made = new HttpSocket;
        if (!made->bind(0) || !made->listen()) {
            std::perror("fuzz listener");
            std::abort();
        }
        // Accepted streams inherit the buffer sizes and the reset on close.
        enlargeBuffers(made->getSocketHandle());
        // Linger on with a zero timeout makes close send a reset instead of a normal close,
        // dropping any unsent data.
        linger abort{1, 0};
        setsockopt(made->getSocketHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return made;
    }();
    return *socket;
}

// Connects a raw stream to the listener and accepts its HttpSocket end. Both
// ends close with a reset, so that millions of streams leave no ports in
// TIME_WAIT behind.
HttpSocket* connectPair(int& __rawFd) {
    // The listener is made on the first call; bind(0) leaves the port choice to the system, so the
    // port is read back through getLocalPort.
    HttpSocket& server = listener();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    enlargeBuffers(fd);
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.getLocalPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() gives -1 here, so it takes the same abort path as a failed connect, with
    // socket()'s errno.
    int result = fd < 0 ? -1 : connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // An interrupted connect keeps going in the background; waiting until the stream is writable
    // and then reading SO_ERROR gives its outcome.
    if (result != 0 && errno == EINTR) {
        // A signal (libFuzzer's timer) came first; the connect goes on.
        pollfd waiting{fd, POLLOUT, 0};
        while (poll(&waiting, 1, -1) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? 0 : -1;
    }
    if (result != 0) {
        std::perror("fuzz connect");
        std::abort();
    }
    // The connect has completed, so the connection is already queued on the listener and accept
    // can take it.
    HttpSocket* accepted = server.accept();
    if (!accepted) {
        std::perror("fuzz accept");
        std::abort();
    }
    // The caller owns both ends: the raw descriptor to close and the accepted HttpSocket to
    // delete.
    __rawFd = fd;
    return accepted;
}

// Sends as much of __data from __pos on as the socket takes; blocking or not.
void sendFrom(int __fd, const std::string& __data, size_t& __pos, int __flags) {
    // __pos is advanced in place so the caller knows how much went out. With MSG_DONTWAIT a full
    // buffer ends the loop early; MSG_NOSIGNAL turns a write to a reset peer into an error instead
    // of SIGPIPE.
    while (__pos < __data.size()) {
        ssize_t sent =
            ::send(__fd, __data.data() + __pos, __data.size() - __pos, MSG_NOSIGNAL | __flags);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        __pos += static_cast<size_t>(sent);
    }
}

// Appends until the peer closes (recv gives 0) or an error other than EINTR.
void readToEnd(int __fd, std::string& __into) {
    char buffer[65536];
    for (;;) {
        ssize_t count = recv(__fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        __into.append(buffer, static_cast<size_t>(count));
    }
}

enum LineResult { LineOk, LineEnd, LineTooLong };

// One line as HttpSocket reads it: up to LF, CRs dropped.
LineResult readLine(const std::string& __wire, size_t& __pos, std::string& __line) {
    // A CR is dropped wherever it stands, not only before the LF. Only kept characters count
    // toward the limit: a line of exactly maxLineLength characters is fine, one more gives
    // LineTooLong.
    __line.clear();
    while (__pos < __wire.size()) {
        char c = __wire[__pos++];
        if (c == '\n')
            return LineOk;
        if (c == '\r')
            continue;
        __line += c;
        if (__line.size() > HttpSocket::maxLineLength)
            return LineTooLong;
    }
    return LineEnd;
}

} // namespace

// Large inputs start the reader thread before any sending, so the output of the code under test is
// drained while it runs and cannot fill the buffers and stall it.
Wire::Wire(const std::string& __input) {
    socket = connectPair(peerFd);
    if (__input.size() > smallInput)
        reader = std::thread([this] { readToEnd(peerFd, collected); });
    size_t pos = 0;
    // A non-blocking first send: small inputs fit whole, and the half-close then shows the code
    // under test the end of the input.
    sendFrom(peerFd, __input, pos, MSG_DONTWAIT);
    if (pos == __input.size()) {
        ::shutdown(peerFd, SHUT_WR);
        return;
    }
    // The rest is copied into the object, since the writer thread outlives the constructor's
    // argument; that thread sends it blocking while the code under test reads, then half-closes.
    pending = __input.substr(pos);
    writer = std::thread([this] {
        size_t written = 0;
        sendFrom(peerFd, pending, written, 0);
        ::shutdown(peerFd, SHUT_WR);
    });
}

// Runs its work once, guarded by ended, so both the target and the destructor may call it. The
// HttpSocket is shut down before the raw end is read to its end.
std::string Wire::output() {
    if (!ended) {
        ended = true;
        socket->shutdown();
        if (reader.joinable())
            reader.join();
        else
            readToEnd(peerFd, collected);
    }
    return collected;
}

// The socket is deleted before the writer is joined, because only the reset from that close frees
// a writer blocked on unread input; peerFd is closed last, as both threads use it.
Wire::~Wire() {
    output();
    // Closing resets a connection with input left unread, which ends a writer
    // blocked on it.
    delete socket;
    if (writer.joinable())
        writer.join();
    ::close(peerFd);
}

HeadScan scanHead(const std::string& __wire, size_t __from) {
    // scan starts with its default result and is returned unchanged when no complete start line
    // exists.
    HeadScan scan;
    size_t pos = __from;
    std::string line;
    // Empty lines before the start line are skipped.
    do {
        if (readLine(__wire, pos, line) != LineOk)
            return scan; // NoStartLine
    } while (line.empty());
    scan.startLine = line;
    size_t fields = 0;
    size_t headSize = 0;
    for (;;) {
        LineResult read = readLine(__wire, pos, line);
        if (read == LineTooLong) {
            scan.result = HeadScan::Refused;
            return scan;
        }
        if (read == LineEnd) {
            scan.result = HeadScan::Cut;
            return scan;
        }
        if (line.empty()) {
            scan.result = HeadScan::Whole;
            scan.consumed = pos - __from;
            return scan;
        }
        // Every field line counts two bytes for its line end, even when the wire had a bare LF;
        // the start line is not counted.
        headSize += line.size() + 2;
        // The count is checked before this line is added, so up to maxFields field lines pass and
        // the next one is refused.
        if (fields >= HttpMessage::maxFields || headSize > HttpMessage::maxHeadSize) {
            scan.result = HeadScan::Refused;
            return scan;
        }
        ++fields;
        scan.fieldLines.push_back(line);
    }
}

// Whole-string ASCII case-insensitive equality; adding 32 maps 'A'..'Z' to 'a'..'z'.
bool sameName(const std::string& __a, const char* __b) {
    size_t i = 0;
    for (; i < __a.size() && __b[i]; ++i) {
        char a = __a[i], b = __b[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b + 32);
        if (a != b)
            return false;
    }
    return i == __a.size() && !__b[i];
}

// The name is kept as written, but blanks are trimmed from both ends of the value: "Host:  a b \t"
// gives "Host" and "a b".
bool splitField(const std::string& __line, std::string& __name, std::string& __value) {
    size_t colon = __line.find(':');
    if (colon == std::string::npos)
        return false;
    __name = __line.substr(0, colon);
    size_t begin = __line.find_first_not_of(" \t", colon + 1);
    size_t end = __line.find_last_not_of(" \t");
    __value =
        begin == std::string::npos || end < begin ? "" : __line.substr(begin, end + 1 - begin);
    return true;
}

std::vector<std::string> fieldValues(const std::vector<std::string>& __lines, const char* __name) {
    std::vector<std::string> values;
    std::string name, value;
    for (const std::string& line : __lines)
        if (splitField(line, name, value) && sameName(name, __name))
            values.push_back(value);
    return values;
}

// A token is one or more letters, digits or the listed marks.
bool isTokenText(const std::string& __text) {
    if (__text.empty())
        return false;
    for (char c : __text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        bool mark = c != '\0' && std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
        if (!letter && !digit && !mark)
            return false;
    }
    return true;
}

// Exactly eight characters: "HTTP/", a digit, a dot, a digit.
bool isVersionText(const std::string& __text) {
    auto digit = [](char __c) { return __c >= '0' && __c <= '9'; };
    return __text.size() == 8 && __text.substr(0, 5) == "HTTP/" && digit(__text[5]) &&
           __text[6] == '.' && digit(__text[7]);
}

// The name runs to the first colon and must be a token, so a blank before the colon rejects the
// line.
bool isFieldLine(const std::string& __line) {
    size_t colon = __line.find(':');
    return colon != std::string::npos && isTokenText(__line.substr(0, colon));
}

bool allFieldLines(const std::vector<std::string>& __lines) {
    for (const std::string& line : __lines)
        if (!isFieldLine(line))
            return false;
    return true;
}

std::vector<std::string> startWords(const std::string& __line) {
    std::vector<std::string> words;
    std::string word;
    // The appended space flushes the last word; runs of separators give no empty words.
    for (char c : __line + " ") {
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

bool isRequestLine(const std::string& __line) {
    std::vector<std::string> words = startWords(__line);
    if (words.size() != 3 || !isTokenText(words[0]) || !isVersionText(words[2]))
        return false;
    // The target is visible ASCII alone: an origin may end it at a NUL or a
    // control byte, or read a raw byte above 0x7e otherwise.
    for (char c : words[1])
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    return true;
}

// The reason phrase is optional: two words suffice.
bool isStatusLine(const std::string& __line) {
    std::vector<std::string> words = startWords(__line);
    return words.size() >= 2 && isVersionText(words[0]) && words[1].size() == 3 &&
           words[1].find_first_not_of("0123456789") == std::string::npos;
}

// Surrounding blanks are allowed, but blanks inside or an empty text give false.
// "18446744073709551615" fits; one more makes the 128-bit step exceed UINT64_MAX and gives false,
// with __number left partly built.
bool plainDecimal(const std::string& __text, uint64_t& __number) {
    size_t begin = __text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return false;
    size_t end = __text.find_last_not_of(" \t") + 1;
    // Leading zeros aside, more than 20 digits never fit; 20 digits may not.
    __number = 0;
    for (size_t i = begin; i < end; ++i) {
        if (__text[i] < '0' || __text[i] > '9')
            return false;
        unsigned __int128 next =
            static_cast<unsigned __int128>(__number) * 10 + static_cast<unsigned>(__text[i] - '0');
        if (next > UINT64_MAX)
            return false;
        __number = static_cast<uint64_t>(next);
    }
    return true;
}

// Splits every value at its commas and trims blanks; empty elements stay, so "gzip, ,chunked"
// gives "gzip", "" and "chunked".
std::vector<std::string> codingList(const std::vector<std::string>& __values) {
    std::vector<std::string> codings;
    for (const std::string& value : __values) {
        size_t begin = 0;
        for (;;) {
            size_t comma = value.find(',', begin);
            size_t end = comma == std::string::npos ? value.size() : comma;
            size_t first = begin;
            while (first < end && (value[first] == ' ' || value[first] == '\t'))
                ++first;
            size_t last = end;
            while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t'))
                --last;
            codings.push_back(value.substr(first, last - first));
            if (comma == std::string::npos)
                break;
            begin = comma + 1;
        }
    }
    return codings;
}

bool lastCodingChunked(const std::vector<std::string>& __values) {
    std::vector<std::string> codings = codingList(__values);
    return !codings.empty() && sameName(codings.back(), "chunked");
}

// Unlike scanHead this wants CRLF only: a CR or LF inside a line, or a head without its empty
// line, gives false. __size counts bytes through that empty line.
bool splitSentHead(const std::string& __wire, std::string& __startLine,
                   std::vector<std::string>& __fieldLines, size_t& __size) {
    __fieldLines.clear();
    size_t pos = 0;
    bool first = true;
    for (;;) {
        size_t end = __wire.find("\r\n", pos);
        if (end == std::string::npos)
            return false;
        std::string line = __wire.substr(pos, end - pos);
        if (line.find_first_of("\r\n") != std::string::npos)
            return false;
        pos = end + 2;
        if (first) {
            __startLine = line;
            first = false;
        } else if (line.empty()) {
            __size = pos;
            return true;
        } else {
            __fieldLines.push_back(line);
        }
    }
}

// Reads the body the lenient way HttpSocket lines are read and builds two results: data, the bytes
// of the chunks, and framed, the canonical wire form with lowercase hex sizes, no leading zeros,
// no extensions and CRLF throughout; "0A;x" becomes "a". On a cut or broken body whole stays false
// and both hold what was read so far.
ChunkScan scanChunked(const std::string& __wire, size_t __from) {
    ChunkScan scan;
    size_t pos = __from;
    std::string line;
    for (;;) {
        if (readLine(__wire, pos, line) != LineOk)
            return scan;
        // The size: blanks, one or more hex digits, then blanks up to the
        // end of the line or a ";". Any other line breaks the framing.
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos)
            return scan;
        size_t digitsBegin = at;
        unsigned __int128 size = 0;
        for (; at < line.size(); ++at) {
            char c = line[at];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0)
                break;
            size = size * 16 + static_cast<unsigned>(digit);
            if (size > UINT64_MAX)
                return scan; // does not fit 64 bits
        }
        if (at == digitsBegin)
            return scan;
        at = line.find_first_not_of(" \t", at);
        // After the digits only blanks may follow, then the end of the line or a ';'; whatever
        // follows the ';' is not copied into framed.
        if (at != std::string::npos && line[at] != ';')
            return scan;
        char hex[20];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(size));
        scan.framed += std::string(hex) + "\r\n";
        if (size == 0)
            break;
        // A chunk cut short still adds what came, so the partial result is a prefix of what a
        // whole body would give.
        size_t left = __wire.size() - pos;
        size_t take = size < left ? static_cast<size_t>(size) : left;
        scan.data.append(__wire, pos, take);
        scan.framed.append(__wire, pos, take);
        pos += take;
        if (take < size)
            return scan;
        // The chunk's data must be followed by an empty line, CRLF or bare LF.
        if (readLine(__wire, pos, line) != LineOk || !line.empty())
            return scan;
        scan.framed += "\r\n";
    }
    // The trailer, counted as the relay counts it: every line with its line
    // end, the closing empty line too.
    size_t trailerSize = 0;
    for (size_t lines = 0;; ++lines) {
        if (readLine(__wire, pos, line) != LineOk)
            return scan;
        trailerSize += line.size() + 2;
        // lines counts from zero, so maxFields trailer lines plus the closing empty line pass; the
        // next line refuses the body.
        if (lines > HttpMessage::maxFields || trailerSize > HttpMessage::maxHeadSize)
            return scan;
        scan.framed += line + "\r\n";
        if (line.empty()) {
            scan.whole = true;
            scan.consumed = pos - __from;
            return scan;
        }
    }
}

// The strict reader: CRLF only, digits at the very start of a size line, and after the digits
// nothing or blanks and a ';', so "5 " is refused here though scanChunked takes it. It fills data,
// whole and consumed, never framed.
ChunkScan scanStrictChunked(const std::string& __wire) {
    ChunkScan scan;
    size_t pos = 0;
    auto strictLine = [&](std::string& __line) {
        size_t end = __wire.find("\r\n", pos);
        if (end == std::string::npos)
            return false;
        __line = __wire.substr(pos, end - pos);
        pos = end + 2;
        return __line.find_first_of("\r\n") == std::string::npos;
    };
    std::string line;
    for (;;) {
        if (!strictLine(line))
            return scan;
        size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
        if (digits == 0)
            return scan;
        if (digits != std::string::npos) {
            size_t extension = line.find_first_not_of(" \t", digits);
            if (extension == std::string::npos || line[extension] != ';')
                return scan;
        } else {
            digits = line.size();
        }
        unsigned __int128 size = 0;
        for (size_t i = 0; i < digits; ++i) {
            char c = line[i];
            // ORing 0x20 lowercases 'A'..'F', so one formula serves both cases of letter.
            size = size * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            if (size > UINT64_MAX)
                return scan;
        }
        if (size == 0)
            break;
        // Unlike scanChunked, a chunk cut short adds no data at all.
        if (__wire.size() - pos < size)
            return scan;
        scan.data.append(__wire, pos, static_cast<size_t>(size));
        pos += static_cast<size_t>(size);
        if (!strictLine(line) || !line.empty())
            return scan;
    }
    // Trailer lines are skipped without any limit on their number or size.
    for (;;) {
        if (!strictLine(line))
            return scan;
        if (line.empty()) {
            scan.whole = true;
            scan.consumed = pos;
            return scan;
        }
    }
}

// An empty prefix is a prefix of any string.
bool isPrefix(const std::string& __prefix, const std::string& __whole) {
    return __prefix.size() <= __whole.size() && __whole.compare(0, __prefix.size(), __prefix) == 0;
}

} // namespace fuzz
