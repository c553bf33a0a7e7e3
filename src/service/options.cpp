/*
 * Turns the command line and the configuration file into a StartUp that main acts on: text to
 * print with an exit status, a directory in which to make a CA, or Settings to run or check with.
 * readStartUp reads the arguments with readCommandLine, then the file through the ConfigReader it
 * is given (main passes readFile) with readConfigFile, which applies each entry with applyKey. The
 * command line's port and address then override the file's. The public helpers serve main after
 * that: makeInterception loads the CA files, apply copies the settings into the shared values the
 * connections read, and raiseFileLimit weighs the open-file limit against MaxClients.
 */
#include "service/options.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/number.h"
#include "log/config.h"
#include "tls/certificateauthority.h"

namespace {

// The options of the command line. A value follows an option that takes
// one as the next argument, or joined to it.
struct KnownOption {
    char shortName; // noShortName: the long name only
    const char* longName;
    // True when the option needs a value: the next argument, the text joined after the short name,
    // or the text after '=' in the long form.
    bool takesValue;
};
constexpr char noShortName = '\0';
// Looked up by findOption. readCommandLine switches on shortName, so it knows --make-ca, the only
// entry without a short name, by noShortName; a second long-only option could not be told apart
// from it there.
const KnownOption knownOptions[] = {
    {'p', "port", true},
    {'l', "listen", true},
    {'c', "config", true},
    {'t', "check-config", false},
    {'h', "help", false},
    {'V', "version", false},
    {noShortName, "make-ca", true},
};

// A decimal number of digits only, from __min to __max. False for anything
// else: a sign, a blank, an empty text, a number out of range.
bool parseNumber(const std::string& __text, long long __min, long long __max, long long& __value) {
    // readDigits reads from pos with __max passed as its limit. The number is taken only if pos
    // reaches the end of the text and the value is not below __min, so "12x" fails, and "0" fails
    // when __min is 1.
    size_t pos = 0;
    uint64_t value = 0;
    if (!readDigits(__text, pos, static_cast<uint64_t>(__max), value) || pos != __text.size() ||
        value < static_cast<uint64_t>(__min))
        return false;
    __value = static_cast<long long>(value);
    return true;
}

// No escaping: a value that holds a quote is shown as it is.
std::string quoted(const std::string& __text) {
    return "\"" + __text + "\"";
}

// Each reads __text into its setting, or says why it cannot in __error.
bool readPort(const std::string& __text, int& __port, std::string& __error) {
    long long port;
    // Port 0 is accepted; the usage says it asks for any free port, and main prints the port
    // actually bound (server.getPort()).
    if (!parseNumber(__text, 0, 65535, port)) {
        __error = quoted(__text) + " is not a port (0 to 65535)";
        return false;
    }
    __port = static_cast<int>(port);
    return true;
}

bool readAddress(const std::string& __text, in_addr_t& __address, std::string& __error) {
    // On success __address is in host order, as parseAddress gives it; on failure it is left
    // unchanged.
    if (!Options::parseAddress(__text, __address)) {
        __error = quoted(__text) + " is not an IPv4 address";
        return false;
    }
    return true;
}

bool readNumber(const std::string& __text, long long __min, long long __max, long long& __value,
                std::string& __error) {
    // The message gives the bounds: readNumber("-1", 0, 300, ...) sets "\"-1\" is not a number
    // from 0 to 300".
    if (!parseNumber(__text, __min, __max, __value)) {
        __error = quoted(__text) + " is not a number from " + std::to_string(__min) + " to " +
                  std::to_string(__max);
        return false;
    }
    return true;
}

bool readCount(const std::string& __text, long long __max, long long& __value,
               std::string& __error) {
    // A count starts at 1; the keys that allow 0 (DrainSeconds, CacheMinObject) call readNumber
    // instead.
    return readNumber(__text, 1, __max, __value, __error);
}

// Applies one key of the configuration file to __settings. False with why in
// __error when its value cannot be read; __known false when the key is none
// of shoal's.
bool applyKey(const std::string& __key, const std::string& __value, Settings& __settings,
              std::string& __error, bool& __known) {
    // Assumed known; only the fall-through at the end clears it. A false return with __known still
    // true is therefore a bad value, and with __known false an unknown key, and readConfigFile
    // words the two differently.
    __known = true;
    long long count = 0;
    // Each key overwrites its setting, so when a key is repeated the last line wins. A read that
    // fails leaves the earlier value in place, but start-up ends then anyway.
    if (__key == "Port")
        return readPort(__value, __settings.port, __error);
    if (__key == "Listen")
        return readAddress(__value, __settings.listenAddress, __error);
    // The three lists share one syntax. parseAllowList replaces the whole list rather than adding
    // to it.
    if (__key == "Allow")
        return Options::parseAllowList(__value, __settings.allowedClients, __error);
    if (__key == "StatusAllow")
        return Options::parseAllowList(__value, __settings.statusClients, __error);
    if (__key == "ProxyProtocolFrom")
        return Options::parseAllowList(__value, __settings.proxyProtocolFrom, __error);
    if (__key == "MaxClients") {
        // MaxClientsPerAddress below has the same bounds. When it is absent, readStartUp derives
        // it from MaxClients once the whole file has been read.
        if (!readCount(__value, Options::largestMaxClients, count, __error))
            return false;
        __settings.maxClients = static_cast<int>(count);
        return true;
    }
    if (__key == "MaxClientsPerAddress") {
        if (!readCount(__value, Options::largestMaxClients, count, __error))
            return false;
        __settings.maxClientsPerAddress = static_cast<int>(count);
        return true;
    }
    // Kept in seconds here; apply turns it into milliseconds for the connections.
    if (__key == "TunnelIdleSeconds") {
        if (!readCount(__value, Options::largestTunnelIdleSeconds, count, __error))
            return false;
        __settings.tunnelIdleSeconds = static_cast<int>(count);
        return true;
    }
    if (__key == "ErrorAnswers") {
        // Exactly "on" or "off" in lower case; anything else, even "On", is a fault.
        if (__value == "on" || __value == "off") {
            __settings.errorAnswers = __value == "on";
            return true;
        }
        __error = quoted(__value) + " is neither on nor off";
        return false;
    }
    if (__key == "DrainSeconds") {
        // 0 is allowed and means no drain at all: main calls drain() only when drainSeconds is
        // above 0.
        if (!readNumber(__value, 0, Options::largestDrainSeconds, count, __error))
            return false;
        __settings.drainSeconds = static_cast<int>(count);
        return true;
    }
    if (__key == "MaxBufferMiB") {
        if (!readCount(__value, Options::largestMaxBufferMiB, count, __error))
            return false;
        // Kept in bytes: a value of 4 becomes 4 * bytesPerMiB.
        __settings.maxBufferedBytes = static_cast<uint32_t>(count) * Options::bytesPerMiB;
        return true;
    }
    if (__key == "MaxMemoryMiB") {
        if (!readCount(__value, Options::largestMaxMemoryMiB, count, __error))
            return false;
        // The product is taken in 64 bits.
        __settings.maxTotalBufferedBytes = static_cast<uint64_t>(count) * Options::bytesPerMiB;
        return true;
    }
    if (__key == "MaxOriginConnections") {
        if (!readCount(__value, OriginLimits::largestMaxConnections, count, __error))
            return false;
        __settings.maxOriginConnections = static_cast<int>(count);
        return true;
    }
    // The download cache; CacheMaxObject against CacheSize is checked once
    // both are known (readConfigFile()).
    if (__key == "CacheDirectory") {
        // Only the name is kept. main has CacheStore prepare, check and open the directory later,
        // and an empty value leaves the cache off there.
        __settings.cache.directory = __value;
        return true;
    }
    if (__key == "CacheSize") {
        if (!readCount(__value, Options::largestCacheSizeMiB, count, __error))
            return false;
        // The store's size in bytes; readConfigFile also derives the default CacheMaxObject from
        // it.
        __settings.cache.sizeBytes = static_cast<uint64_t>(count) * Options::bytesPerMiB;
        return true;
    }
    if (__key == "CacheMinObject") {
        // Unlike the other cache sizes, this one is taken in bytes rather than MiB, and it may be
        // 0.
        if (!readNumber(__value, 0, Options::largestCacheMinObject, count, __error))
            return false;
        __settings.cache.minObject = static_cast<uint64_t>(count);
        return true;
    }
    if (__key == "CacheMaxObject") {
        if (!readCount(__value, Options::largestCacheSizeMiB, count, __error))
            return false;
        __settings.cache.maxObject = static_cast<uint64_t>(count) * Options::bytesPerMiB;
        return true;
    }
    if (__key == "InterceptHosts")
        return Interception::parseHostList(__value, __settings.interceptHosts, __error);
    // Files, read once every key is known (Options::makeInterception()).
    if (__key == "CACertificate") {
        // Only the paths are kept. readConfigFile requires both CA files when InterceptHosts is
        // set, and makeInterception opens them.
        __settings.caCertificateFile = __value;
        return true;
    }
    if (__key == "CAKey") {
        __settings.caKeyFile = __value;
        return true;
    }
    if (__key == "OriginCAFile") {
        __settings.originCaFile = __value;
        return true;
    }
    // The daily log reads these two itself: any directory, and a switch that
    // must be one of the two words it knows, so that "false" does not leave
    // the console copy on unnoticed.
    if (__key == "LogDirectory")
        return true;
    if (__key == "LogToTerminal") {
        if (__value == "True" || __value == "False")
            return true;
        __error = quoted(__value) + " is neither True nor False";
        return false;
    }
    // Reached by any key not matched above, including a wrongly cased one such as "port", since
    // keys are compared exactly.
    __known = false;
    return false;
}

// The end of start-up with a problem: one line, then the usage when
// __withUsage.
StartUp fail(const std::string& __problem, bool __withUsage) {
    // Callers pass true for faults of the command line and false for faults of the file, whose
    // message already names the file and the line.
    StartUp startUp;
    startUp.exitStatus = Options::badUsageStatus;
    startUp.text = "shoal: " + __problem + "\n";
    if (__withUsage)
        startUp.text += Options::getUsage();
    return startUp;
}

// What the command line asks for, as readCommandLine() read it.
struct CommandLine {
    int port = 0;
    // Tells -p 0 apart from no -p at all, so that only a port given on the command line overrides
    // the file's.
    bool hasPort = false;
    in_addr_t address = INADDR_ANY;
    bool hasAddress = false;
    std::string configFile; // -c; "" when not given
    bool checkOnly = false;
    // Kept so that the "needs -c FILE" message names -t or --check-config as the user wrote it.
    std::string checkWritten; // -t as written, for its message
};

// Finds the option that __arg (which begins with "-") names: __written is
// the option as written, for the messages, and __value a value joined to it
// (__hasValue). Null when no option is named so, or a flag has a value
// joined to its short name ("-hV": flags are not bundled).
const KnownOption* findOption(const std::string& __arg, std::string& __written,
                              std::string& __value, bool& __hasValue) {
    const KnownOption* option = nullptr;
    __hasValue = false;
    // __arg has at least two characters, which readCommandLine checks before the call, so __arg[1]
    // is in range.
    if (__arg[1] == '-') {
        // For "--port=8080", __written is "--port" and __value is "8080". For "--port" alone,
        // equals is npos and substr keeps the whole argument.
        size_t equals = __arg.find('=');
        __written = __arg.substr(0, equals);
        for (const KnownOption& candidate : knownOptions)
            if (__written.compare(2, std::string::npos, candidate.longName) == 0)
                option = &candidate;
        if (equals != std::string::npos) {
            __value = __arg.substr(equals + 1);
            __hasValue = true;
        }
        return option;
    }
    // In the short form only the first letter after "-" names the option, and the rest is a joined
    // value: "-p8080" gives __value "8080", and "-hV" gives "V" for -h.
    __written = __arg.substr(0, 2);
    for (const KnownOption& candidate : knownOptions)
        if (candidate.shortName != noShortName && __arg[1] == candidate.shortName)
            option = &candidate;
    if (__arg.size() > 2) {
        __value = __arg.substr(2);
        __hasValue = true;
    }
    // A short flag with a joined value is reported as unknown. A long flag with "=value" instead
    // returns its option, and readCommandLine reports that it takes no value.
    if (option && !option->takesValue && __hasValue)
        return nullptr;
    return option;
}

// Reads __args in order into __line. False when start-up ends on the
// command line, with how in __ended: -h, -V, --make-ca DIR, or a fault
// (readStartUp).
bool readCommandLine(const std::vector<std::string>& __args, CommandLine& __line,
                     StartUp& __ended) {
    std::string error;
    // Arguments are handled in order, and the first fault, -h, -V or --make-ca ends the reading:
    // "-h -p x" prints the usage, while "-p x -h" fails on the port.
    for (size_t i = 0; i < __args.size(); ++i) {
        const std::string& arg = __args[i];
        // "--" ends the options, and nothing may follow it, since shoal takes no operands.
        if (arg == "--") {
            if (i + 1 < __args.size()) {
                __ended = fail("unexpected argument " + quoted(__args[i + 1]), true);
                return false;
            }
            break;
        }
        // A bare "-" or any word that does not begin with "-" is an operand, which shoal does not
        // take.
        if (arg.size() < 2 || arg[0] != '-') {
            __ended = fail("unexpected argument " + quoted(arg), true);
            return false;
        }

        std::string written;
        std::string value;
        bool hasValue = false;
        const KnownOption* option = findOption(arg, written, value, hasValue);
        if (!option) {
            // A long option is named as written without its value; a short one is named by the
            // whole argument, for example "-hV".
            __ended = fail("unknown option " + quoted(arg[1] == '-' ? written : arg), true);
            return false;
        }
        if (!option->takesValue && hasValue) {
            __ended = fail("option " + written + " takes no value", true);
            return false;
        }
        if (option->takesValue && !hasValue) {
            if (i + 1 == __args.size()) {
                __ended = fail("option " + written + " needs a value", true);
                return false;
            }
            // The next argument is taken as the value even when it begins with "-": "-c -t" reads
            // a file named "-t".
            value = __args[++i];
        }

        switch (option->shortName) {
        case 'h':
            __ended = StartUp();
            __ended.text = Options::getUsage();
            return false;
        case 'V':
            __ended = StartUp();
            __ended.text = Options::getVersion() + "\n";
            return false;
        case noShortName: // --make-ca DIR
            // An empty directory can only come from "--make-ca=" or from an empty argument.
            if (value.empty()) {
                __ended = fail("option " + written + " needs a directory", true);
                return false;
            }
            __ended = StartUp();
            // The arguments left are not read; main sees caDirectory and calls Options::makeCa.
            __ended.caDirectory = value;
            return false;
        case 'p':
            if (!readPort(value, __line.port, error)) {
                __ended = fail("option " + written + ": " + error, true);
                return false;
            }
            __line.hasPort = true;
            break;
        case 'l':
            if (!readAddress(value, __line.address, error)) {
                __ended = fail("option " + written + ": " + error, true);
                return false;
            }
            __line.hasAddress = true;
            break;
        case 'c':
            // A later -c replaces an earlier one; as with -p and -l, the last one given wins.
            __line.configFile = value;
            break;
        case 't':
            __line.checkOnly = true;
            __line.checkWritten = written;
            break;
        }
    }
    return true;
}

// Reads the file __settings.configFile with __readConfig and applies its
// keys to __settings, the lines in order, so that the first fault of the
// file is named, whether the line is no entry or its key or value is bad.
// __sharePerAddress tells whether MaxClientsPerAddress was given. False when
// start-up ends, with how in __ended: the file cannot be read, or a line is
// at fault (readStartUp).
bool readConfigFile(const Options::ConfigReader& __readConfig, Settings& __settings,
                    bool& __sharePerAddress, StartUp& __ended) {
    const std::string file = __settings.configFile;
    std::string content;
    // An unreadable file gets its own status (unreadableConfigStatus) and a message without the
    // "shoal: " prefix or the usage.
    if (!__readConfig(file, content)) {
        __ended = StartUp();
        __ended.exitStatus = Options::unreadableConfigStatus;
        __ended.text = "failed to read config file: " + file + "\n";
        return false;
    }
    std::vector<ConfigEntry> entries;
    int badLine = 0;
    std::string error;
    // Its entries are applied before wellFormed is looked at, so a bad key or value among them is
    // reported ahead of the line that parseLines names in badLine.
    bool wellFormed = Config::parseLines(content, entries, badLine, error);
    int interceptLine = 0; // of the last InterceptHosts
    int maxObjectLine = 0; // of the last CacheMaxObject
    for (const ConfigEntry& entry : entries) {
        // Set by any MaxClientsPerAddress line, so that readStartUp keeps that value instead of
        // deriving one from MaxClients.
        __sharePerAddress = __sharePerAddress || entry.key == "MaxClientsPerAddress";
        // The line numbers are kept for the checks after the loop, which depend on keys that may
        // come later in the file.
        if (entry.key == "InterceptHosts")
            interceptLine = entry.line;
        if (entry.key == "CacheMaxObject")
            maxObjectLine = entry.line;
        std::string problem;
        bool known = true;
        if (!applyKey(entry.key, entry.value, __settings, problem, known)) {
            // For example "shoal.conf:7: Port: \"x\" is not a port (0 to 65535)", or
            // "shoal.conf:9: unknown key \"Prot\"".
            __ended =
                fail(file + ":" + std::to_string(entry.line) + ": " +
                         (known ? entry.key + ": " + problem : "unknown key " + quoted(entry.key)),
                     false);
            return false;
        }
    }
    if (!wellFormed) {
        __ended = fail(file + ":" + std::to_string(badLine) + ": " + error, false);
        return false;
    }
    // The CA may come before or after the hosts, in the same file.
    if (!__settings.interceptHosts.empty() &&
        (__settings.caCertificateFile.empty() || __settings.caKeyFile.empty())) {
        __ended = fail(file + ":" + std::to_string(interceptLine) +
                           ": InterceptHosts needs CACertificate and CAKey (shoal --make-ca DIR "
                           "makes them)",
                       false);
        return false;
    }
    // CacheSize may come before or after CacheMaxObject; without the
    // latter, the largest body stored is an eighth of the store.
    const uint64_t sizeMiB = __settings.cache.sizeBytes / Options::bytesPerMiB;
    // maxObjectLine stays 0 only when there is no CacheMaxObject line. CacheSize 100 then gives 12
    // MiB (100 / 8 rounded down), and CacheSize 5 gives the floor of 1 MiB.
    if (maxObjectLine == 0) {
        __settings.cache.maxObject =
            std::max<uint64_t>(1, sizeMiB / 8) * static_cast<uint64_t>(Options::bytesPerMiB);
    } else if (__settings.cache.maxObject > __settings.cache.sizeBytes) {
        __ended = fail(file + ":" + std::to_string(maxObjectLine) + ": CacheMaxObject: " +
                           std::to_string(__settings.cache.maxObject / Options::bytesPerMiB) +
                           " MiB exceeds CacheSize (" + std::to_string(sizeMiB) + " MiB)",
                       false);
        return false;
    }
    return true;
}

} // namespace

// The command line is read before the file, so -h, -V and --make-ca work even when the file is
// broken or missing.
StartUp Options::readStartUp(const std::vector<std::string>& __args,
                             const ConfigReader& __readConfig) {
    CommandLine line;
    StartUp ended;
    if (!readCommandLine(__args, line, ended))
        return ended;
    // -t only checks a file, so without -c there is nothing for it to check.
    if (line.checkOnly && line.configFile.empty())
        return fail("option " + line.checkWritten + " needs -c FILE", true);

    // The file's keys first; the command line's values then override them.
    Settings settings;
    settings.configFile = line.configFile;
    bool sharePerAddress = false; // MaxClientsPerAddress was given
    if (!settings.configFile.empty()) {
        if (!readConfigFile(__readConfig, settings, sharePerAddress, ended))
            return ended;
        // -t returns here, before -p and -l are applied and before the per-address default is
        // derived. The settings it hands back are the file's alone, and main uses them to check
        // the CA and cache files.
        if (line.checkOnly) {
            StartUp checked;
            checked.text = "shoal: " + settings.configFile + ": configuration is valid\n";
            checked.settings = settings;
            checked.isCheckOnly = true;
            return checked;
        }
    }
    // Derived from the final MaxClients, which only the file sets; HttpServer decides the share.
    if (!sharePerAddress)
        settings.maxClientsPerAddress =
            HttpServer::getDefaultClientsPerAddress(settings.maxClients);
    // hasPort is set even for -p 0, so a 0 on the command line still overrides a Port in the file.
    if (line.hasPort)
        settings.port = line.port;
    if (line.hasAddress)
        settings.listenAddress = line.address;

    StartUp startUp;
    startUp.run = true;
    startUp.settings = settings;
    return startUp;
}

// The whole file is read into a local string and copied into __content only on success. O_CLOEXEC
// keeps the descriptor out of any program the process executes.
bool Options::readFile(const std::string& __file, std::string& __content) {
    int fd = ::open(__file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than taken as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is the end of the file. Either way the descriptor is closed before returning.
        if (got <= 0) {
            ::close(fd);
            if (got < 0)
                return false;
            __content = content;
            return true;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

// Printed on standard output for -h and appended by fail() to faults of the command line. The keys
// listed here are those applyKey accepts, so a key added there belongs here too.
std::string Options::getUsage() {
    return "usage: shoal [-p PORT] [-l ADDRESS] [-c FILE] [-t] [-h] [-V]\n"
           "       shoal --make-ca DIR\n"
           "An HTTP/1.x forward proxy that speeds up large downloads.\n"
           "  -p, --port PORT       listen on PORT (default 1998; 0: any free port)\n"
           "  -l, --listen ADDRESS  listen on this IPv4 address only (default 0.0.0.0:\n"
           "                        every interface)\n"
           "  -c, --config FILE     read the configuration file FILE (keys Port, Listen,\n"
           "                        Allow, StatusAllow, ProxyProtocolFrom, MaxClients,\n"
           "                        MaxClientsPerAddress, TunnelIdleSeconds,\n"
           "                        DrainSeconds, MaxBufferMiB, MaxMemoryMiB,\n"
           "                        MaxOriginConnections, LogDirectory, LogToTerminal,\n"
           "                        InterceptHosts, CACertificate, CAKey, OriginCAFile,\n"
           "                        ErrorAnswers, CacheDirectory, CacheSize,\n"
           "                        CacheMinObject, CacheMaxObject);\n"
           "                        options override it\n"
           "  -t, --check-config    check the options and the file of -c, say whether\n"
           "                        they are valid and exit, without listening\n"
           "  --make-ca DIR         make a CA for HTTPS interception in DIR\n"
           "                        (shoal-ca.pem, shoal-ca.key), say how to trust it\n"
           "                        and exit\n"
           "  -h, --help            print this help and exit\n"
           "  -V, --version         print the version and exit\n";
}

std::string Options::getVersion() {
    // Adds the version text of the OpenSSL library in use, from OpenSSL_version.
    return std::string("shoal ") + SHOAL_VERSION + " (" + OpenSSL_version(OPENSSL_VERSION) + ")";
}

std::string Options::getCaInstructions(const std::string& __dir) {
    // The paths come from CertificateAuthority, so the instructions name the same files that
    // makeCa wrote.
    const std::string certificate = CertificateAuthority::getCertificatePath(__dir);
    const std::string key = CertificateAuthority::getKeyPath(__dir);
    const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
    // Chromium's database is there only once Chromium has run, and certutil
    // does not make its directory. It is made with an empty password, as
    // Chromium makes it, and only when missing: certutil -N on a database
    // that exists asks for its password again and again.
    return "shoal: made the CA " + certificate + " and its key " + key +
           " (readable by you alone; keep it so)\n"
           "Trust the certificate in the clients that go through shoal:\n"
           "  the system store (Debian, Ubuntu; as root; the name must end in .crt):\n"
           "    cp " +
           certificate +
           " /usr/local/share/ca-certificates/shoal-ca.crt\n"
           "    update-ca-certificates\n"
           "  Firefox and Chromium, NSS databases (certutil: libnss3-tools); Chromium's,\n"
           "  made first where Chromium has not run yet:\n"
           "    mkdir -p $HOME/.pki/nssdb\n"
           "    [ -e $HOME/.pki/nssdb/cert9.db ] || certutil -d sql:$HOME/.pki/nssdb -N "
           "--empty-password\n"
           "    certutil -d sql:$HOME/.pki/nssdb -A -t C,, -n shoal -i " +
           certificate +
           "\n"
           "    and for Firefox the last line with -d sql:PROFILE, each profile's\n"
           "    directory\n"
           "  curl (its store for that command, replaced):\n"
           "    curl --cacert " +
           certificate +
           " ...\n"
           "  Python, once in the system store (ssl, and requests with its own store):\n"
           "    export SSL_CERT_FILE=" +
           systemBundle +
           "\n"
           "    export REQUESTS_CA_BUNDLE=" +
           systemBundle +
           "\n"
           "  Node (added to its store):\n"
           "    export NODE_EXTRA_CA_CERTS=" +
           certificate +
           "\n"
           "Then give the CA to shoal in its configuration file, with the hosts whose\n"
           "HTTPS downloads it is to speed up (a name, or .domain for it and every name\n"
           "below it):\n"
           "  CACertificate = " +
           certificate +
           "\n"
           "  CAKey = " +
           key +
           "\n"
           "  InterceptHosts = downloads.example.org, .example.net\n";
}

StartUp Options::makeCa(const std::string& __dir) {
    StartUp made;
    std::string error;
    // Made keeps StartUp's default status. Exists and Refused get badUsageStatus, for the user to
    // correct; Failed, a file that could not be written, gets cannotWriteStatus.
    switch (CertificateAuthority::makeCa(__dir, error)) {
    case CertificateAuthority::Result::Made: {
        // The files are named in full, for a service started elsewhere.
        char* absolute = ::realpath(__dir.c_str(), nullptr);
        // realpath returns null when it cannot resolve the path, and the directory is then named
        // as given. Its result is allocated with malloc, hence the free().
        made.text = getCaInstructions(absolute ? absolute : __dir);
        ::free(absolute);
        break;
    }
    case CertificateAuthority::Result::Exists:
    case CertificateAuthority::Result::Refused:
        made.exitStatus = badUsageStatus;
        made.text = "shoal: " + error + "\n";
        break;
    case CertificateAuthority::Result::Failed:
        made.exitStatus = cannotWriteStatus;
        made.text = "shoal: " + error + "\n";
        break;
    }
    return made;
}

bool Options::parseAddress(const std::string& __text, in_addr_t& __address) {
    // inet_pton takes exactly four decimal parts of 0 to 255, without
    // leading zeros; inet_addr would take "1.2.3" and "0x7f.1" as well.
    in_addr address{};
    if (inet_pton(AF_INET, __text.c_str(), &address) != 1)
        return false;
    __address = ntohl(address.s_addr);
    return true;
}

std::string Options::formatAddress(in_addr_t __address) {
    return std::to_string(__address >> 24) + "." + std::to_string((__address >> 16) & 0xff) + "." +
           std::to_string((__address >> 8) & 0xff) + "." + std::to_string(__address & 0xff);
}

bool Options::parseAllowList(const std::string& __text,
                             std::vector<HttpServer::ClientNetwork>& __networks,
                             std::string& __error) {
    // Built apart and assigned only at the end, so a fault leaves __networks as it was.
    std::vector<HttpServer::ClientNetwork> networks;
    size_t begin = 0;
    for (;;) {
        size_t comma = __text.find(',', begin);
        std::string item = __text.substr(begin, comma == std::string::npos ? comma : comma - begin);
        size_t first = item.find_first_not_of(" \t");
        size_t last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? "" : item.substr(first, last - first + 1);

        if (item.empty()) {
            // An empty or blank text is "the list is empty". An empty item anywhere else, as in
            // "a,,b" or after a trailing comma, is "an empty item".
            __error = comma == std::string::npos && networks.empty() && begin == 0
                          ? "the list is empty"
                          : "the list has an empty item";
            return false;
        }
        HttpServer::ClientNetwork network{0, 0};
        if (item != "all") {
            size_t slash = item.find('/');
            long long prefix = 32;
            if (!parseAddress(item.substr(0, slash), network.address) ||
                (slash != std::string::npos &&
                 !parseNumber(item.substr(slash + 1), 0, 32, prefix))) {
                __error = quoted(item) + " is not an IPv4 address or CIDR block";
                return false;
            }
            network.prefixLength = static_cast<int>(prefix);
        }
        networks.push_back(network);
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    __networks = networks;
    return true;
}

Interception::Made Options::makeInterception(const Settings& __settings) {
    // With hosts given, Interception::make loads the CA pair and OriginCAFile together.
    if (!__settings.interceptHosts.empty())
        return Interception::make(__settings.interceptHosts, __settings.caCertificateFile,
                                  __settings.caKeyFile, __settings.originCaFile);
    // Without hosts there is no interception, and the pointer stays empty. Only OriginCAFile, when
    // given, is loaded once, so that a bad file still ends start-up, since main treats any error
    // here that way.
    Interception::Made none;
    if (!__settings.originCaFile.empty()) {
        TlsClientContext origins(__settings.originCaFile);
        if (!origins.isReady())
            none.error = "OriginCAFile " + origins.getError();
    }
    return none;
}

void Options::apply(const Settings& __settings) {
    // Copies the settings into shared values that the connections read. main calls it once, after
    // the file is parsed and before the listener starts.
    MemoryBudget::maxBufferedBytes.store(__settings.maxBufferedBytes);
    MemoryBudget::maxTotalBufferedBytes.store(__settings.maxTotalBufferedBytes);
    OriginLimits::maxConnections.store(__settings.maxOriginConnections);
    // The seconds of the file become milliseconds: 300 gives 300000.
    HttpConnection::tunnelIdleMs.store(__settings.tunnelIdleSeconds * 1000);
    HttpConnection::setStatusClients(__settings.statusClients);
    HttpConnection::errorAnswers.store(__settings.errorAnswers);
}

uint64_t Options::getDescriptorsNeeded(int __maxClients) {
    // MaxClients times descriptorsPerClient, plus reservedDescriptors.
    return static_cast<uint64_t>(__maxClients) * descriptorsPerClient + reservedDescriptors;
}

std::string Options::checkFileLimit(uint64_t __limit, int __maxClients) {
    // Empty when the limit is enough; main prints the result as it is, so an empty string prints
    // nothing.
    if (__limit >= getDescriptorsNeeded(__maxClients))
        return "";
    // How many clients fit: what is left after the reserve, divided by descriptorsPerClient and
    // rounded down. It is 0 when the limit does not exceed the reserve, which also keeps the
    // unsigned subtraction from wrapping.
    uint64_t served =
        __limit > reservedDescriptors ? (__limit - reservedDescriptors) / descriptorsPerClient : 0;
    return "shoal: open files are limited to " + std::to_string(__limit) + ", enough for " +
           std::to_string(served) + " of the " + std::to_string(__maxClients) +
           " clients of MaxClients (" + std::to_string(descriptorsPerClient) +
           " each); raise the limit to " + std::to_string(getDescriptorsNeeded(__maxClients)) +
           " (ulimit -n, LimitNOFILE) or lower MaxClients\n";
}

std::string Options::raiseFileLimit(int __maxClients) {
    rlimit limit{};
    // When the limit cannot be read, nothing is said.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "";
    // Only the soft limit moves, and only up to the hard one.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = raised.rlim_max;
        // A hard limit of "unlimited" is more than the system grants: the
        // soft one then stays as it was.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // An unlimited soft limit needs no check; otherwise the limit now in force is weighed against
    // MaxClients.
    return limit.rlim_cur == RLIM_INFINITY ? "" : checkFileLimit(limit.rlim_cur, __maxClients);
}
