// Options: what shoal runs with, read at start-up from its command line and
// from the configuration file that -c names. readStartUp() turns both into
// Settings, or into the text to print and the status to exit with when shoal
// is not to run; it prints nothing and never ends the process, so that every
// case can be tried in a test. main() acts on the result and applies it.
// Static members only; start-up calls them on the main thread.
//
// shoal [-p PORT] [-l ADDRESS] [-c FILE] [-t] [-h] [-V]: each option also has
// a long name (--port, --listen, --config, --check-config, --help,
// --version); a value follows as the next argument, or joined to it
// ("-p8000", "--port=8000"). The last of a repeated option counts. The
// command line overrides the file, whose keys are Port, Listen, Allow,
// StatusAllow, ProxyProtocolFrom, MaxClients, MaxClientsPerAddress,
// TunnelIdleSeconds, DrainSeconds, MaxBufferMiB, MaxMemoryMiB,
// MaxOriginConnections, ErrorAnswers, LogDirectory and LogToTerminal (the
// daily log's, read by FileLog), those of HTTPS interception:
// InterceptHosts, CACertificate, CAKey and OriginCAFile, and those of the
// download cache: CacheDirectory, CacheSize, CacheMinObject and
// CacheMaxObject. A line of the file that is not blank, a comment or an
// entry, any other key, and any value that cannot be read stop shoal before
// it listens, naming the file and the line: a mistyped setting must never
// start a proxy that does what the user did not mean. -t checks the command
// line and the file the same way and says so, without listening.
//
// The files those keys name are read by makeInterception(), which main()
// calls after readStartUp(), with -t as without: a CA or a file of origin
// anchors that cannot be used stops start-up with one line naming the file.
// So is the cache directory, by CacheStore::prepareDirectory(): one that
// cannot be made or written, or that is not shoal's own, stops start-up with
// one line naming it; a full disk or an index that cannot be read is only a
// warning (CacheStore::checkIndex() under -t).
//
// shoal --make-ca DIR (long name only) makes a CA of the user's own for HTTPS
// interception in DIR and says how to trust it (makeCa()); readStartUp()
// only names the directory, so that it stays free of effects.
#ifndef SHOAL_OPTIONS_H
#define SHOAL_OPTIONS_H

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accel/blockchain.h"
#include "accel/memorybudget.h"
#include "accel/originlimits.h"
#include "cache/cachestore.h"
#include "proxy/httpconnection.h"
#include "proxy/httpserver.h"
#include "tls/interception.h"

// The settings shoal runs with; each starts at the proxy's built-in value.
struct Settings {
    in_addr_t listenAddress = INADDR_ANY; // host byte order; every local interface
    int port = HttpServer::proxyPort;     // 0: any free port
    std::vector<HttpServer::ClientNetwork> allowedClients = HttpServer::getDefaultClientNetworks();
    // The networks whose clients may read the pages besides /healthz, with
    // those on this machine (StatusAllow); none by default.
    std::vector<HttpServer::ClientNetwork> statusClients;
    // The load balancers whose connections begin with a PROXY protocol
    // header (ProxyProtocolFrom); none by default.
    std::vector<HttpServer::ClientNetwork> proxyProtocolFrom;
    int maxClients = HttpServer::maxClients;
    // The share of one client address; without MaxClientsPerAddress, the
    // default share of maxClients.
    int maxClientsPerAddress = HttpServer::getDefaultClientsPerAddress(HttpServer::maxClients);
    int tunnelIdleSeconds = HttpConnection::defaultTunnelIdleSeconds;
    // How long the exchanges under way may go on once a stop is asked for
    // (main.cpp); 0: none, every connection closes at once.
    int drainSeconds = HttpServer::defaultDrainSeconds;
    // An exchange that fails before its answer began is answered with a
    // status and a page that says why (ErrorAnswers); off: closed unanswered.
    bool errorAnswers = true;
    uint32_t maxBufferedBytes = MemoryBudget::defaultMaxBufferedBytes;
    uint64_t maxTotalBufferedBytes = MemoryBudget::defaultMaxTotalBufferedBytes;
    // The connections the range workers of every client together hold to
    // one origin (MaxOriginConnections).
    int maxOriginConnections = OriginLimits::defaultMaxConnections;
    // The download cache (cache/cachestore.h), its sizes in bytes: the
    // directory of CacheDirectory ("": no cache), CacheSize, CacheMinObject
    // (by default the bodies acceleration takes, those over one block) and
    // CacheMaxObject (by default an eighth of CacheSize, at least 1 MiB:
    // readStartUp() works it out once the file is read).
    static constexpr uint64_t defaultCacheSizeMiB = 10240; // 10 GiB
    static constexpr uint64_t defaultCacheMinObject = BlockChain::minBlockSize + 1;
    // (<< 20: MiB to bytes)
    CacheSettings cache{"", defaultCacheSizeMiB << 20, defaultCacheMinObject,
                        (defaultCacheSizeMiB / 8) << 20};
    std::string configFile; // given with -c; "" when none was
    // HTTPS interception (tls/interception.h): the hosts of InterceptHosts,
    // none by default, and the files of the keys that go with it; "" for a
    // key not given.
    std::vector<std::string> interceptHosts;
    std::string caCertificateFile; // CACertificate
    std::string caKeyFile;         // CAKey
    std::string originCaFile;      // OriginCAFile
};

// What start-up does: run with settings, or print text and exit with
// exitStatus (text goes on standard output when exitStatus is 0, on standard
// error otherwise).
struct StartUp {
    bool run = false;
    Settings settings;
    std::string text;
    int exitStatus = 0;
    // Not empty: --make-ca named this directory; main() makes the CA there
    // (makeCa()) and does nothing else.
    std::string caDirectory;
    // -t found the command line and the file valid: settings holds what they
    // say, and text is to be printed once the files the keys name have been
    // checked as well (makeInterception()).
    bool isCheckOnly = false;
};

class Options {
public:
    // The exit status of a bad argument or configuration line.
    static constexpr int badUsageStatus = 2;
    // The exit status when the configuration file cannot be read.
    static constexpr int unreadableConfigStatus = 1;
    // The exit status when --make-ca cannot write its files.
    static constexpr int cannotWriteStatus = 1;
    // The largest values of the numeric keys; each is at least 1, but
    // DrainSeconds, which may be 0.
    static constexpr int largestMaxClients = 1000000;
    static constexpr int largestTunnelIdleSeconds = 86400; // a day
    static constexpr int largestDrainSeconds = 3600;       // an hour
    static constexpr int largestMaxBufferMiB = 4095;       // a window is counted in 32 bits
    static constexpr int largestMaxMemoryMiB = 1048576;    // 1 TiB
    static constexpr uint32_t bytesPerMiB = 1024 * 1024;
    // The largest CacheSize and CacheMaxObject, in MiB (1 PiB), and the
    // largest CacheMinObject, in bytes, the same size; CacheMinObject may be
    // 0 (every body with a length).
    static constexpr long long largestCacheSizeMiB = 1LL << 30;
    static constexpr long long largestCacheMinObject = largestCacheSizeMiB * bytesPerMiB;

    // Reads the whole file __file into __content; false when it cannot be
    // opened or read (a directory, say). main's reads the file from disk.
    using ConfigReader = std::function<bool(const std::string&, std::string&)>;

    // Reads __args, the arguments after the program's name, in order: -h or
    // -V ends the reading with the usage or the version (status 0), and
    // --make-ca DIR with caDirectory set (status 0, no text; an empty DIR is
    // bad usage); an unknown option, a missing or bad value or a stray
    // argument ends it with one line naming the problem, then the usage
    // (badUsageStatus), and so does -t without -c. Then the file named by -c, if any, is read by
    // __readConfig (unreadableConfigStatus and "failed to read config file: "
    // with the name when it cannot be), checked line by line by Config::parseLines()
    // and its keys are applied under the command line's; the first bad line
    // in the file's order, be it no entry, an unknown key or a value that
    // cannot be read, ends start-up with one line "shoal: FILE:LINE: ..."
    // (badUsageStatus). InterceptHosts with hosts but without CACertificate
    // or CAKey, and a CacheMaxObject larger than CacheSize, are faults of
    // their lines, named after every line was read. With
    // -t, a file without fault ends start-up there: "shoal: FILE:
    // configuration is valid", status 0, isCheckOnly.
    static StartUp readStartUp(const std::vector<std::string>& __args,
                               const ConfigReader& __readConfig);

    // A ConfigReader of the file system: the bytes of __file, unchanged.
    static bool readFile(const std::string& __file, std::string& __content);

    // The usage text, several lines, the last one ended.
    static std::string getUsage();
    // "shoal ", the version and, in parentheses, the version of the OpenSSL
    // library it runs with: "shoal 1.0.0 (OpenSSL 3.0.19 27 Jan 2026)".
    static std::string getVersion();

    // --make-ca: makes the CA in __dir (CertificateAuthority::makeCa). Made:
    // the text of getCaInstructions() for the directory's full path, status
    // 0; a file that exists, or a directory that is not the user's alone:
    // badUsageStatus; a file or directory that cannot be written:
    // cannotWriteStatus; each with one line naming the file or directory.
    static StartUp makeCa(const std::string& __dir);
    // What to do with a CA just made in __dir: how to make each kind of
    // client trust the certificate, and the keys that give it to shoal.
    static std::string getCaInstructions(const std::string& __dir);

    // Reads an IPv4 address in dotted decimal form ("127.0.0.1") into
    // __address (host byte order). False when __text is anything else.
    static bool parseAddress(const std::string& __text, in_addr_t& __address);
    // The dotted decimal form of __address (host byte order).
    static std::string formatAddress(in_addr_t __address);
    // Reads a client list: items separated by commas, each an IPv4 address
    // (a network of one), a CIDR block ("192.168.1.0/24"; bits past the
    // prefix are ignored) or "all" (every client); blanks around an item are
    // dropped. False with the reason in __error for an empty list or item
    // and an item that does not parse; __networks is then left unchanged.
    static bool parseAllowList(const std::string& __text,
                               std::vector<HttpServer::ClientNetwork>& __networks,
                               std::string& __error);

    // The interception that __settings ask for: made (Interception::make())
    // when InterceptHosts names hosts, null otherwise, when OriginCAFile
    // alone is given once its anchors have been read. error is one line
    // naming the file and the reason when a file cannot be used; the
    // interception is then null.
    static Interception::Made makeInterception(const Settings& __settings);

    // Makes __settings the process's: the memory bounds of accelerated
    // transfers, the connections to each origin and the idle limit of
    // tunnels. The listener takes the rest when it is made.
    static void apply(const Settings& __settings);

    // The open files one client may take: its own connection, and the
    // origin connections of its accelerated download.
    static constexpr uint64_t descriptorsPerClient = 1 + BlockChain::maxWorkers;
    // The open files the process takes besides its clients: the standard
    // streams, the listener and its wake-up, the log file, with room to spare.
    static constexpr uint64_t reservedDescriptors = 16;
    // The open files __maxClients clients need at most.
    static uint64_t getDescriptorsNeeded(int __maxClients);
    // What a limit of __limit open files means for __maxClients: "" when it
    // serves them all; otherwise one line, ended, that says how many it
    // serves, for standard error.
    static std::string checkFileLimit(uint64_t __limit, int __maxClients);
    // Raises the soft limit of open files to the hard limit, as far as the
    // system lets it, and checks the limit it then has (checkFileLimit).
    static std::string raiseFileLimit(int __maxClients);
};

#endif
