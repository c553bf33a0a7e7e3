// End-to-end test of shoal run as it always was, without arguments: on port
// 1998 of every interface. The only test besides the soak tests that needs
// that port, under the CTest lock port1998.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "e2e.h"
#include "process.h"
#include "proxy/httpserver.h"

namespace {

// Without arguments shoal reads no file, listens on port 1998 of every
// interface (so it is reached at 127.0.0.2 as well) and says so on standard
// error; SIGTERM ends it with status 0.
TEST(ShoalDefaultPortTest, ListensOnPort1998OfEveryInterfaceWithoutArguments) {
    test::TempDir dir;
    test::ChildProcess shoal;
    ASSERT_EQ("", test::startShoal(shoal, dir.file("shoal.out"), dir.file("shoal.err")));
    // The port accepts from listen() on; the line follows a moment later.
    test::waitUntil([&] { return !test::readFile(dir.file("shoal.err")).empty(); });
    EXPECT_EQ(test::readFile(dir.file("shoal.err")), "shoal: listening on 0.0.0.0:1998\n");

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(HttpServer::proxyPort);
    target.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ? 0 : errno,
              0);
    ::close(fd);

    EXPECT_EQ(shoal.stop(10000), 0);
    EXPECT_EQ(test::readFile(dir.file("shoal.out")), "");
}

} // namespace
