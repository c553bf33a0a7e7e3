// shoal: an HTTP/1.x forward proxy, on TCP port 1998 of every interface
// unless its options say otherwise (options.h), that makes large downloads
// faster. It runs until it is stopped.
//
// Start-up: the command line and the file -c names are read and checked;
// usage, version and problems are printed and end the process (status 0 for
// -h, -V and a file that -t finds valid, 2 for a bad argument or line of the
// file, 1 when the file cannot be read or the port cannot be bound).
// --make-ca DIR makes a CA in DIR and ends the process (0 when made, 2 when a
// file exists already or DIR is not its user's alone, 1 when one cannot be
// written). The files the
// interception keys name (InterceptHosts' CA, OriginCAFile) are read next,
// with -t too: one that cannot be used ends the process with one line naming
// it and status 2. So does a CacheDirectory that cannot be made or written,
// or that is not shoal's own: owned by another user, or open to others
// (CacheStore::prepareDirectory(); -t removes again what it made). A bad
// store is no reason to stop: an index that cannot be read or is locked,
// or a full disk, is a warning with -t (status 0) and, without it, one
// console line as the proxy starts with an empty index (the bad one moved
// aside) or without the cache (CacheStore::open()).
// Once the port is bound, "shoal: listening on
// ADDRESS:PORT" goes on standard error; before it, one line when the limit of
// open files cannot serve MaxClients.
//
// Before it listens, the log directory (LogDirectory) is made and the file
// of the day and the access file (access.log) opened; when that fails, one
// line naming the directory or the file and the reason goes on standard
// error and the process ends with status 1. The console thread
// (log/console.h) writes standard output from then on.
//
// SIGTERM or SIGINT stops it cleanly, after a drain of DrainSeconds (30 by
// default): /healthz answers "503" and the listening socket closes at once,
// so that new clients are refused and a load balancer sends them elsewhere,
// while the exchanges under way go on. The drain ends as soon as every
// connection is idle between requests or gone, when DrainSeconds have
// passed, or at a second SIGTERM or SIGINT; with DrainSeconds 0 there is
// none. Then the listener closes every connection left, joins its thread and
// frees it, the console writes what it still holds as far as standard output
// takes it, and the process exits with status 0. One more signal, while a
// connection is still ending, ends the process at once. SIGHUP reopens the
// log files (after a rotation), forgets the clients that refused the
// interception's certificate, and the proxy goes on, during a drain too.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cache/cachestore.h"
#include "log/accessfile.h"
#include "log/config.h"
#include "log/console.h"
#include "log/filelog.h"
#include "proxy/httpconnection.h"
#include "proxy/httpserver.h"
#include "service/options.h"
#include "status/activity.h"
#include "tls/interception.h"

namespace {

// SIGHUP: the log files are opened anew, after a rotation, and the clients
// that refused the interception's certificate are forgotten, so that one
// who has come to trust the CA is intercepted again at once.
void onHangUp() {
    FileLog::reopen();
    AccessFile::reopen();
    if (Interception* interception = HttpConnection::interception.load())
        interception->getRefusals().forgetAll();
}

// The listener's word to the main thread that the drain is done: blocked in
// every thread and sent to the main thread alone.
constexpr int drainedSignal = SIGUSR1;

// The drain of a stop (HttpServer::drain): returns once every connection is
// idle or gone, once __seconds have passed, or at a second SIGTERM or SIGINT.
// A SIGHUP meanwhile reopens the log files and forgets the refusals. __signals are the signals
// blocked for main's waits, drainedSignal among them.
void drain(HttpServer& __server, int __seconds, const sigset_t& __signals) {
    const pthread_t mainThread = pthread_self();
    __server.drain([mainThread] { pthread_kill(mainThread, drainedSignal); });
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(__seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
        if (left.count() <= 0)
            return;
        const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
        int received = sigtimedwait(&__signals, nullptr, &wait);
        if (received == SIGHUP)
            onHangUp();
        else if (received == SIGTERM || received == SIGINT)
            return;
        // A drainedSignal that someone else sent does not end the drain.
        else if (received == drainedSignal && __server.isDrained())
            return;
        else if (received < 0 && errno == EAGAIN)
            return;
    }
}

} // namespace

int main(int __argc, char** __argv) {
    StartUp startUp = Options::readStartUp(std::vector<std::string>(__argv + 1, __argv + __argc),
                                           Options::readFile);
    if (!startUp.caDirectory.empty())
        startUp = Options::makeCa(startUp.caDirectory);
    // The files of the interception keys, with -t as without: a CA that
    // cannot be used stops shoal before it logs or listens. Kept until the
    // end; the connections read it through HttpConnection::interception.
    std::unique_ptr<Interception> interception;
    if (startUp.run || startUp.isCheckOnly) {
        Interception::Made made = Options::makeInterception(startUp.settings);
        if (!made.error.empty()) {
            std::fprintf(stderr, "shoal: %s\n", made.error.c_str());
            return Options::badUsageStatus;
        }
        interception = std::move(made.interception);
        // A directory that cannot be made, written or trusted is the
        // configuration's fault; a bad store (a full disk, an index that
        // cannot be read) is only a warning: the proxy runs all the same.
        const std::string& cacheDirectory = startUp.settings.cache.directory;
        std::string cacheError, cacheWarning;
        if (!cacheDirectory.empty() &&
            !CacheStore::prepareDirectory(cacheDirectory, startUp.run, cacheError, cacheWarning)) {
            std::fprintf(stderr, "shoal: %s\n", cacheError.c_str());
            return Options::badUsageStatus;
        }
        if (startUp.isCheckOnly && !cacheDirectory.empty()) {
            if (cacheWarning.empty())
                cacheWarning = CacheStore::checkIndex(cacheDirectory);
            if (!cacheWarning.empty())
                std::fprintf(stderr, "shoal: warning: %s\n", cacheWarning.c_str());
        }
    }
    if (!startUp.run) {
        std::fputs(startUp.text.c_str(), startUp.exitStatus == 0 ? stdout : stderr);
        return startUp.exitStatus;
    }
    const Settings& settings = startUp.settings;
    // The daily log reads its keys from the configuration map: the checked
    // file goes into it (a file gone unreadable since ends the process with
    // status 1, as Config does).
    if (!settings.configFile.empty())
        Config::parse(settings.configFile);
    Options::apply(settings);
    // Each client may take a connection and the eight of its accelerated
    // download: the soft limit of open files goes up to the hard one, and a
    // limit that cannot serve MaxClients even then is named in one line.
    std::fputs(Options::raiseFileLimit(settings.maxClients).c_str(), stderr);

    // A peer that goes away fails the send; it must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // A log file at the file size limit fails the write; the line is lost,
    // the process goes on.
    signal(SIGXFSZ, SIG_IGN);
    // Blocked before any thread starts, so that every thread inherits the
    // mask and only the waits of this thread below take the signals.
    sigset_t waitedSignals;
    sigemptyset(&waitedSignals);
    sigaddset(&waitedSignals, SIGTERM);
    sigaddset(&waitedSignals, SIGINT);
    sigaddset(&waitedSignals, SIGHUP);
    sigaddset(&waitedSignals, drainedSignal);
    pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr);

    std::string logDirectory;
    std::string logError;
    if (!FileLog::openLog(logDirectory, logError)) {
        std::fprintf(stderr, "shoal: cannot write the log directory %s: %s\n", logDirectory.c_str(),
                     logError.c_str());
        return 1;
    }
    std::string accessPath;
    if (!AccessFile::open(logDirectory, accessPath, logError)) {
        std::fprintf(stderr, "shoal: cannot write the log file %s: %s\n", accessPath.c_str(),
                     logError.c_str());
        return 1;
    }
    // The download cache, opened once every thread will inherit the mask;
    // kept until the end, the connections reach it through
    // CacheStore::instance.
    std::unique_ptr<CacheStore> cache;
    if (!settings.cache.directory.empty()) {
        CacheStore::Opened opened = CacheStore::open(settings.cache);
        if (!opened.error.empty()) {
            // The store's words name the directory.
            std::fprintf(stderr, "shoal: %s\n", opened.error.c_str());
            return Options::badUsageStatus;
        }
        // A bad store: one line, and the status page says it too.
        if (!opened.trouble.empty()) {
            printLine("cache: " + opened.trouble);
            CacheStore::setTrouble(opened.trouble);
        }
        cache = std::move(opened.store);
        CacheStore::instance.store(cache.get());
    }
    HttpConnection::interception.store(interception.get());
    Activity::start(settings.maxClients);
    HttpServer server(settings.listenAddress, settings.port, settings.maxClients,
                      settings.allowedClients, settings.maxClientsPerAddress);
    server.setProxyProtocolFrom(settings.proxyProtocolFrom);
    const std::string address = Options::formatAddress(settings.listenAddress);
    std::string error;
    if (!server.openListener(error)) {
        std::fprintf(stderr, "shoal: cannot listen on %s:%d: %s\n", address.c_str(), settings.port,
                     error.c_str());
        return 1;
    }
    // Without its thread the console writes each line itself.
    Console::start();
    if (!server.startThread()) {
        Console::stop();
        std::fprintf(stderr, "shoal: cannot start the listener thread\n");
        return 1;
    }
    std::fprintf(stderr, "shoal: listening on %s:%d\n", address.c_str(), server.getPort());
    std::fflush(stderr);

    for (;;) {
        int received = 0;
        sigwait(&waitedSignals, &received);
        if (received == SIGTERM || received == SIGINT)
            break;
        if (received == SIGHUP)
            onHangUp();
    }
    if (settings.drainSeconds > 0)
        drain(server, settings.drainSeconds, waitedSignals);
    // From here one more SIGTERM or SIGINT ends the process at once; SIGHUP
    // stays blocked, so that it cannot end a proxy on its way out.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    server.stop();
    server.joinThread();
    HttpConnection::interception.store(nullptr);
    CacheStore::instance.store(nullptr);
    cache.reset();
    Console::stop();
    FileLog::close();
    AccessFile::close();
    return 0;
}
