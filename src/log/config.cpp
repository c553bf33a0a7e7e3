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
