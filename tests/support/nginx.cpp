/*
 * Starts and reads a private nginx. start makes its directories and, with TLS, a certificate
 * through openssl. It then picks the ports, writes the configuration built by configuration, runs
 * nginx and waits for each port. accessLog parses the access.log lines in the format that
 * configuration declares, so the log_format line and the parser must match field for field.
 */
#include "nginx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "testsupport.h"

namespace test {

namespace {

// The nginx program: the first on the PATH, else where Debian installs it
// (/usr/sbin, which is not on every user's PATH).
std::string findNginx() {
    // A missing PATH is read as empty, which leaves only the /usr/sbin fallback.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/nginx").c_str(), X_OK) == 0)
            return dir + "/nginx";
    return "/usr/sbin/nginx";
}

} // namespace

bool makeSelfSignedCertificate(const std::string& __certPath, const std::string& __keyPath,
                               std::string& __error) {
    CommandResult made =
        runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=localhost", "-days", "1", "-keyout", __keyPath, "-out", __certPath},
                   30000);
    // Success needs both files to be non-empty as well as status 0; otherwise describe() reports
    // the run.
    if (made.status == 0 && fileSize(__certPath) > 0 && fileSize(__keyPath) > 0)
        return true;
    __error = made.describe();
    return false;
}

bool NginxOrigin::start(const std::string& __dir, const std::string& __serverDirectives, bool __tls,
                        std::string& __error, const std::string& __address) {
    dir = __dir;
    address = __address;
    wwwDir = dir + "/www";
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(wwwDir.c_str(), 0755);
    ::mkdir((dir + "/temp").c_str(), 0755);
    if (__tls && !makeSelfSignedCertificate(dir + "/cert.pem", dir + "/key.pem", __error))
        return false;

    // Both ports come from freePort on the same address. The loop draws again until the HTTPS port
    // is non-zero and differs from the HTTP port; without TLS it stays 0.
    httpPort = freePort(address);
    httpsPort = 0;
    while (__tls && (httpsPort == 0 || httpsPort == httpPort))
        httpsPort = freePort(address);
    if (!writeFile(dir + "/nginx.conf", configuration(__serverDirectives, __tls))) {
        __error = "cannot write " + dir + "/nginx.conf";
        return false;
    }
    // The -e option sends nginx's start-up errors to error.log, so the failure message below can
    // quote them.
    if (!process.start(
            {findNginx(), "-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
            dir + "/stdout.log", dir + "/stderr.log")) {
        __error = "cannot start nginx";
        return false;
    }
    auto alive = [this] { return process.isRunning(); };
    if (waitForPort(httpPort, 10000, alive, address) &&
        (!__tls || waitForPort(httpsPort, 10000, alive, address)))
        return true;
    // nginx is stopped before returning, so no process outlives a failed start.
    __error = "nginx does not listen on " + std::to_string(httpPort) +
              (__tls ? " and " + std::to_string(httpsPort) : "") + "\n" + errorLog() +
              readFile(dir + "/stderr.log");
    process.stop();
    return false;
}

std::string NginxOrigin::configuration(const std::string& __serverDirectives, bool __tls) const {
    // worker_connections: enough for the load soak's 500 proxy connections,
    // each with up to eight range connections of an accelerated body.
    std::ostringstream conf;
    // With daemon and master_process off, nginx stays the one foreground process that process
    // started, so stop() reaches it.
    conf << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 8192; }\n"
         << "http {\n"
         << "    log_format connections '$connection $connection_requests $status "
            "$body_bytes_sent \"$request\" \"$http_range\"';\n"
         << "    access_log " << dir << "/access.log connections;\n"
         << "    client_body_temp_path " << dir << "/temp/body;\n"
         << "    proxy_temp_path " << dir << "/temp/proxy;\n"
         << "    fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "    uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "    scgi_temp_path " << dir << "/temp/scgi;\n"
         << "    types { text/plain txt; text/html html; video/mp4 mp4; image/png png;\n"
         << "            audio/mpeg mp3; application/octet-stream bin; }\n"
         << "    default_type text/plain;\n"
         << "    keepalive_timeout 60s;\n"
         << "    keepalive_requests 10000;\n"
         << "    server {\n"
         << "        listen " << urlHost() << ":" << httpPort << ";\n"
         << "        root " << wwwDir << ";\n"
         << __serverDirectives << "\n"
         << "    }\n";
    // The TLS server repeats the root and the directives, so both ports serve the same files in
    // the same way.
    if (__tls)
        conf << "    server {\n"
             << "        listen " << urlHost() << ":" << httpsPort << " ssl;\n"
             << "        ssl_certificate " << dir << "/cert.pem;\n"
             << "        ssl_certificate_key " << dir << "/key.pem;\n"
             << "        root " << wwwDir << ";\n"
             << __serverDirectives << "\n"
             << "    }\n";
    conf << "}\n";
    return conf.str();
}

std::string NginxOrigin::urlHost() const {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

std::vector<AccessLogLine> NginxOrigin::accessLog() const {
    std::vector<AccessLogLine> lines;
    std::istringstream log(readFile(dir + "/access.log"));
    std::string text;
    while (std::getline(log, text)) {
        std::istringstream words(text);
        AccessLogLine line;
        // A line that does not begin with four numbers leaves words failed and is skipped below.
        words >> line.connection >> line.connectionRequest >> line.status >> line.bodyBytes;
        // Two quoted fields: nginx writes a '"' inside one as "\x22", so the
        // next '"' always ends the field.
        size_t open = text.find('"');
        // Each find starts after the previous quote, and an npos is passed along, so one missing
        // quote skips the line. In 7 1 206 100 "GET /a HTTP/1.1" "bytes=0-99", the four quotes
        // bound the two fields.
        size_t close = open == std::string::npos ? open : text.find('"', open + 1);
        size_t rangeOpen = close == std::string::npos ? close : text.find('"', close + 1);
        size_t rangeClose =
            rangeOpen == std::string::npos ? rangeOpen : text.find('"', rangeOpen + 1);
        if (!words || rangeClose == std::string::npos)
            continue;
        line.request = text.substr(open + 1, close - open - 1);
        line.range = text.substr(rangeOpen + 1, rangeClose - rangeOpen - 1);
        if (line.range == "-") // nginx's mark for a field the request did not have
            line.range.clear();
        lines.push_back(line);
    }
    return lines;
}

} // namespace test
