#include "log/config.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/number.h"

std::mutex Config::mapMutex;
std::map<std::string, std::string> Config::configMap;

namespace {

// Prints the failure on standard error and ends the process at once: the
// caller cannot go on without its configuration, and exit handlers of a
// half-started process are not to be trusted.
[[noreturn]] void failToRead(const std::string& __filename) {
    std::string message = "failed to read config file: " + __filename + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

void Config::parse(const std::string& __filename) {
    enum State { ParsingName = 0, ParsingValue = 1, ParsingComment = 2, ParsingString = 3 };

    std::ifstream in(__filename);
    if (!in.good()) {
        failToRead(__filename);
    }

    // The file is read without the lock into a map of its own, which is merged
    // at the end; a later entry of a key replaces an earlier one either way.
    std::map<std::string, std::string> entries;
    State state = ParsingName;
    std::string name;
    std::string value;
    // Stores the entry collected so far (an empty key is dropped) and starts
    // the next one.
    auto endEntry = [&]() {
        if (!name.empty()) {
            entries[name] = value;
        }
        name.clear();
        value.clear();
    };

    char ch;
    while (in.get(ch)) {
        bool blank = ch == ' ' || ch == '\t';
        bool lineEnd = ch == '\r' || ch == '\n';
        switch (state) {
        case ParsingName:
            if (blank) {
                // dropped
            } else if (lineEnd) {
                name.clear(); // a line without "=" yields nothing
            } else if (ch == '=') {
                state = ParsingValue;
            } else if (ch == '#') {
                // Like a line end: a key without "=" before the comment is
                // dropped rather than carried into the next line.
                name.clear();
                state = ParsingComment;
            } else {
                name += ch;
            }
            break;
        case ParsingValue:
            if (ch == '"' && value.empty()) {
                state = ParsingString;
            } else if (blank) {
                // dropped
            } else if (lineEnd) {
                endEntry();
                state = ParsingName;
            } else if (ch == '#') {
                // A comment behind an entry ends the entry here.
                endEntry();
                state = ParsingComment;
            } else {
                value += ch;
            }
            break;
        case ParsingString:
            if (ch == '"') {
                state = ParsingValue; // the value may go on unquoted
            } else {
                value += ch;
            }
            break;
        case ParsingComment:
            if (lineEnd) {
                state = ParsingName;
            }
            break;
        }
    }
    // A read error (a directory, say) is not the end of the file.
    if (in.bad()) {
        failToRead(__filename);
    }
    // The last entry needs no line end; in any state, what has been collected
    // under a key is stored.
    endEntry();

    std::lock_guard<std::mutex> guard(mapMutex);
    for (const auto& entry : entries) {
        configMap[entry.first] = entry.second;
    }
}

const std::string Config::readString(const std::string& __name) {
    std::lock_guard<std::mutex> guard(mapMutex);
    return configMap[__name];
}

int Config::readNumber(const std::string& __name) {
    std::string value = readString(__name);
    // The form atoi reads: white space, an optional sign, digits up to the
    // first other character. A number out of range comes back as the end of
    // the range of int it lies beyond, rather than undefined.
    size_t pos = value.find_first_not_of(" \t\n\v\f\r");
    if (pos == std::string::npos) {
        return 0;
    }
    bool negative = value[pos] == '-';
    if (value[pos] == '+' || value[pos] == '-') {
        ++pos;
    }
    const uint64_t limit = negative ? uint64_t{INT_MAX} + 1 : uint64_t{INT_MAX};
    size_t digits = pos;
    uint64_t number = 0;
    if (!readDigits(value, pos, limit, number)) {
        number = pos == digits ? 0 : limit;
    }
    return negative ? static_cast<int>(-static_cast<int64_t>(number)) : static_cast<int>(number);
}

std::map<std::string, std::string> Config::getEntries() {
    std::lock_guard<std::mutex> guard(mapMutex);
    return configMap;
}

void Config::clearForTest() {
    std::lock_guard<std::mutex> guard(mapMutex);
    configMap.clear();
}

namespace {

bool isBlank(char __c) {
    return __c == ' ' || __c == '\t';
}

// __text without the blanks and tabs at its ends.
std::string trimmed(const std::string& __text) {
    size_t first = 0;
    size_t last = __text.size();
    while (first < last && isBlank(__text[first]))
        ++first;
    while (last > first && isBlank(__text[last - 1]))
        --last;
    return __text.substr(first, last - first);
}

std::string quoted(const std::string& __text) {
    return "\"" + __text + "\"";
}

} // namespace

bool Config::parseLines(const std::string& __content, std::vector<ConfigEntry>& __entries,
                        int& __line, std::string& __error) {
    // The states of Config::parse, taken a line at a time.
    enum State { ParsingName, ParsingValue, ParsingComment, ParsingString };
    __entries.clear();
    size_t begin = 0;
    for (int line = 1; begin < __content.size(); ++line) {
        size_t end = __content.find_first_of("\r\n", begin);
        if (end == std::string::npos)
            end = __content.size();

        State state = ParsingName;
        bool isEntry = false;      // an "=" was met outside a comment
        size_t commentBegin = end; // where a comment starts
        std::string key;
        std::string value;
        for (size_t i = begin; i < end && state != ParsingComment; ++i) {
            char ch = __content[i];
            switch (state) {
            case ParsingName:
                if (ch == '=') {
                    isEntry = true;
                    state = ParsingValue;
                } else if (ch == '#') {
                    commentBegin = i;
                    state = ParsingComment;
                } else if (!isBlank(ch)) {
                    key += ch;
                }
                break;
            case ParsingValue:
                if (ch == '"' && value.empty()) {
                    state = ParsingString;
                } else if (ch == '#') {
                    commentBegin = i;
                    state = ParsingComment;
                } else if (!isBlank(ch)) {
                    value += ch;
                }
                break;
            case ParsingString:
                if (ch == '"')
                    state = ParsingValue;
                else
                    value += ch;
                break;
            case ParsingComment:
                break;
            }
        }

        // The line as written, without its comment, for the messages.
        const std::string text = trimmed(__content.substr(begin, commentBegin - begin));
        std::string error;
        if (!isEntry && !key.empty())
            error = quoted(text) + " is not Key = Value";
        else if (isEntry && key.empty())
            error = quoted(text) + " has an empty key";
        else if (state == ParsingString)
            error = key + ": the quoted value is not closed on its line";
        else if (isEntry)
            __entries.push_back(ConfigEntry{key, value, line});
        if (!error.empty()) {
            __line = line;
            __error = error;
            return false;
        }

        // A carriage return and a line feed end one line together.
        begin = end + 1;
        if (end < __content.size() && __content[end] == '\r' && begin < __content.size() &&
            __content[begin] == '\n')
            ++begin;
    }
    return true;
}
