// End-to-end test of how the shoal binary stops without a drain
// (DrainSeconds = 0): SIGTERM closes every client connection at once,
// whatever it is doing, and the process exits with status 0 (in an
// AddressSanitizer build, after a leak check that found nothing). The drain
// itself is tried in drain_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "testsupport.h"

namespace {

constexpr int waitMs = 10000;

TEST(ShoalShutdownTest, SigtermClosesEveryConnectionAndExitsWithZero) {
    // An origin that reads a head and then waits for the proxy to close.
    test::ScriptedOrigin origin([](test::OriginConnection& __connection, int) {
        __connection.readHead();
        __connection.readBytes(1);
    });
    test::TempDir dir;
    test::ChildProcess shoal;
    int port = 0;
    ASSERT_TRUE(test::writeFile(dir.file("shoal.conf"), "DrainSeconds = 0\n"));
    ASSERT_EQ("", test::startShoal(shoal, {"-p", "0", "-c", dir.file("shoal.conf")},
                                   dir.file("shoal.out"), dir.file("shoal.err"), port));

    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    const std::vector<std::string> requests = {
        // Half a head: the connection waits for the rest of it.
        "GET http://" + target + "/half HTTP/1.1\r\nHost: ",
        // A whole head: the connection waits for the origin's answer.
        "GET http://" + target + "/silent HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
        // A tunnel, open both ways.
        "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
    };
    std::vector<int> clients;
    for (const std::string& request : requests) {
        int fd = test::connectTo(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(test::sendAll(fd, request));
    }
    EXPECT_EQ("HTTP/1.1 200 Established\r\n\r\n",
              test::readUntil(clients.back(), "\r\n\r\n", waitMs));
    ASSERT_TRUE(test::waitUntil([&] { return origin.connectionCount() == 2; }, waitMs));

    ASSERT_EQ(0, ::kill(shoal.pid(), SIGTERM));
    int status = -1;
    ASSERT_TRUE(shoal.waitExit(waitMs, status)) << "shoal still runs after SIGTERM";
    EXPECT_EQ(0, status) << test::readFile(dir.file("shoal.err"));
    for (int fd : clients) {
        EXPECT_EQ(test::PeerEnd::closed, test::waitClosed(fd, waitMs));
        ::close(fd);
    }
    EXPECT_FALSE(test::hasSanitizerReport(test::readFile(dir.file("shoal.err"))))
        << test::readFile(dir.file("shoal.err"));
}

} // namespace
