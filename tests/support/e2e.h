// Helpers of the end-to-end tests, which run the shoal binary (on a free port,
// or on its default port 1998) and drive it with real clients: random bodies,
// byte comparisons, lines and head fields, curl runs, and the shoal process
// itself.
#ifndef SHOAL_E2E_H
#define SHOAL_E2E_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nginx.h"
#include "process.h"
#include "proxy/httpserver.h"

namespace test {

// A generous limit for one client transfer: it only turns a hang into a
// failure.
constexpr int clientTimeoutSeconds = 30;

// Equal bytes, or where the two first differ (never the bytes themselves:
// bodies are megabytes long).
testing::AssertionResult sameBytes(const std::string& __expected, const std::string& __actual);

// The lines of __text, each without its "\r\n" or "\n".
std::vector<std::string> splitLines(const std::string& __text);
// __lines, each followed by "\n": a log or console in a failure's message.
std::string joinLines(const std::vector<std::string>& __lines);
// The words of __text, split at blanks.
std::vector<std::string> words(const std::string& __text);
// The fields of an access log line, split at each space: "[time]", client,
// method, target, status, bytes, duration, kind, outcome.
std::vector<std::string> accessFields(const std::string& __line);
bool contains(const std::string& __text, const std::string& __part);
// True when __text has the shape __shape: each "#" of the shape stands for a
// run of one or more digits, every other character for itself
// ("[#:#:#]", "shoal #.#.#").
bool hasShape(const std::string& __text, const std::string& __shape);
// The value of the first field __name (any letter case) in a head, or "".
std::string headerValue(const std::string& __head, const std::string& __name);

// curl with its configuration files ignored. __args are the options and URLs
// of one or more transfers (separated by "--next", which resets options),
// each of which gets __timeoutSeconds as its time limit.
CommandResult curl(const std::vector<std::string>& __args,
                   int __timeoutSeconds = clientTimeoutSeconds,
                   const std::string& __stdinPath = std::string());

// Starts the shoal binary with its console in __stdoutPath and its standard
// error in __stderrPath, and waits until it listens on port 1998. "" when it
// does; otherwise why not.
std::string startShoal(ChildProcess& __shoal, const std::string& __stdoutPath,
                       const std::string& __stderrPath);
// Starts the shoal binary with the arguments __args ("-p", "0" for any free
// port), its console in __stdoutPath and its standard error in __stderrPath,
// and waits for its start-up line; __port gets the port the line names. ""
// when it listens; otherwise why not.
std::string startShoal(ChildProcess& __shoal, const std::vector<std::string>& __args,
                       const std::string& __stdoutPath, const std::string& __stderrPath,
                       int& __port);
// The port of the start-up line "shoal: listening on ADDRESS:PORT" in
// __stderr (a shoal's standard error), with its address in __address; 0 when
// there is no such line.
int startUpPort(const std::string& __stderr, std::string* __address = nullptr);
// A plain socket bound to __from (an address of loopback, such as 127.0.0.2)
// and connected to 127.0.0.1:__port, or -1.
int connectFrom(const std::string& __from, int __port);
// The lines of shoal's daily log files in __directory (those named
// "YYYY-MM-DD.txt", oldest first), without their line ends.
std::vector<std::string> dailyLogLines(const std::string& __directory);
// Success when __line is an access log line: "[HH:MM:SS]", then __fields
// (client, method, target, status, bytes, duration, kind, outcome), each
// behind a space. A field "#" in __fields stands for any decimal number.
testing::AssertionResult isAccessLine(const std::string& __line,
                                      const std::vector<std::string>& __fields);
// True when __stderr (a shoal's standard error) holds a sanitizer report.
bool hasSanitizerReport(const std::string& __stderr);

// Checks that a network namespace may be made here, and runs __script in a
// new one (and in a mount namespace of its own too, with
// __withMountNamespace) with sh, its arguments $1... being __args, for at
// most __timeoutMs. False with the reason in __skipped when the test cannot
// run here: no namespace may be made, or the script exits 90 (its network
// cannot be set up).
bool runInNamespace(const char* __script, const std::vector<std::string>& __args,
                    CommandResult& __run, std::string& __skipped, bool __withMountNamespace = false,
                    int __timeoutMs = 60000);
// The value of the first line "name=value" in __output (a script's findings),
// or "" when there is none.
std::string finding(const std::string& __output, const std::string& __name);

// haproxy's program, looked up in PATH and /usr/sbin; "" when it is not
// installed.
std::string findHaproxy();
// What haproxy's stats socket at __socketPath says of the server __server:
// its "status" (UP, DOWN, ...) and, behind a blank, its "check_status"
// (L7OK, L4CON, ...); "" when it cannot be asked.
std::string haproxyServerState(const std::string& __socketPath, const std::string& __server);

// A haproxy configuration in TCP mode: a stats socket at __statsSocket (for
// haproxyServerState), a front end on 127.0.0.1:__front, and the back end
// "shoals" whose servers are checked with GET /healthz every 200 ms, down
// after one failed check and up after one good one. __backend holds the back
// end's further lines ("balance source", its "server" lines), __defaults
// further lines of the defaults ("option redispatch").
std::string haproxyConfig(const std::string& __statsSocket, int __front,
                          const std::vector<std::string>& __backend,
                          const std::vector<std::string>& __defaults = {});

// What the tests of one suite share, made once by its SetUpTestSuite: a
// scratch directory, a private nginx and the shoal under test.
struct ShoalSuite {
    TempDir dir;
    NginxOrigin nginx;
    ChildProcess shoal;
    int port = 0;      // where shoal listens, from its start-up line
    std::string error; // why the set-up failed; empty when it did not
};

// The base of the end-to-end fixtures. Every test looks only at the console
// lines made since it began, and fails when shoal has ended under it.
class ShoalTest : public testing::Test {
protected:
    // Makes the suite: nginx on __nginxAddress with __directives in its
    // server blocks (and a TLS server with __tls), then __serve(root), which
    // writes the served files and returns "" or why it could not, then shoal
    // with the arguments __args: by default on a free port.
    static void setUpSuite(const std::string& __directives, bool __tls,
                           const std::function<std::string(const std::string&)>& __serve,
                           const std::vector<std::string>& __args = {"-p", "0"},
                           const std::string& __nginxAddress = "127.0.0.1");
    // Stops shoal and nginx; fails when shoal's stderr holds a sanitizer
    // report or shoal did not exit with status 0.
    static void tearDownSuite();

    void SetUp() override;
    void TearDown() override;

    static std::string consolePath() { return file("shoal.out"); }
    // Where clients reach the shoal under test.
    static int proxyPort() { return suite->port; }
    static std::string proxyAddress() { return "127.0.0.1:" + std::to_string(suite->port); }
    static std::string file(const std::string& __name) { return suite->dir.file(__name); }
    static std::string served(const std::string& __name) {
        return readFile(suite->nginx.root() + "/" + __name);
    }
    static std::string url(const std::string& __path) {
        return "http://" + suite->nginx.urlHost() + ":" + std::to_string(suite->nginx.port()) +
               __path;
    }
    // The console lines shoal has printed since this test began.
    std::vector<std::string> consoleLines() const;

    static ShoalSuite* suite; // made by setUpSuite, deleted by tearDownSuite
    size_t consoleOffset = 0;
};

} // namespace test

#endif
