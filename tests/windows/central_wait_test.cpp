// The central record's waits on Windows: WSAPoll on libpq's socket, and a
// stop that ends any of them at once. A listening loopback socket that
// accepts and never answers stands in for a stalled server.
#include "central/central_connection.hpp"
#include "central/socket_wait.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <thread>

namespace flash {
namespace {

using Clock = std::chrono::steady_clock;

// A server that takes connections and never says a word.
struct SilentServer {
    SOCKET listener = INVALID_SOCKET;
    int port = 0;
    SilentServer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 4) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~SilentServer() {
        closesocket(listener);
        WSACleanup();
    }
};

TEST(CentralWaitOnWindows, TheStopEndsAWaitOnASilentSocketAtOnce) {
    SilentServer server;
    ASSERT_NE(server.port, 0);
    WaitStop stop;
    ASSERT_TRUE(stop.usable());
    const SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(server.port));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string error;
    // Writable at once; nothing to read until its deadline.
    EXPECT_EQ(wait_on_socket(static_cast<int>(client), false, true, &stop, std::chrono::seconds(20), error),
              SocketReady::ready);
    const auto before = Clock::now();
    EXPECT_EQ(wait_on_socket(static_cast<int>(client), true, false, &stop, std::chrono::milliseconds(200), error),
              SocketReady::timed_out);
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(150));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.raise();
    });
    const auto until = Clock::now() + std::chrono::seconds(30);
    EXPECT_EQ(wait_on_socket(static_cast<int>(client), true, false, &stop, std::chrono::seconds(30), error),
              SocketReady::stopped);
    EXPECT_LT(Clock::now(), until);
    stopper.join();
    // Raised, it ends every later wait too.
    EXPECT_EQ(wait_on_socket(static_cast<int>(client), true, false, &stop, std::chrono::seconds(30), error),
              SocketReady::stopped);
    EXPECT_EQ(error, "");
    closesocket(client);
}

TEST(CentralWaitOnWindows, AConnectionToAStalledServerEndsByItsDeadlineOrItsStop) {
    SilentServer server;
    ASSERT_NE(server.port, 0);
    const CentralUrl url("postgresql://line:Fl00r@127.0.0.1:" + std::to_string(server.port) + "/production");
    {
        CentralLimits limits;
        limits.connect = std::chrono::milliseconds(500);
        const CentralConnection connection(url, limits);
        EXPECT_FALSE(connection.connected());
        EXPECT_EQ(connection.reason(), "no answer within 1 s");
    }
    WaitStop stop;
    CentralLimits limits;
    limits.connect = std::chrono::seconds(30);
    limits.stop = &stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.raise();
    });
    const auto until = Clock::now() + std::chrono::seconds(30);
    const CentralConnection connection(url, limits);
    stopper.join();
    EXPECT_LT(Clock::now(), until);
    EXPECT_FALSE(connection.connected());
    EXPECT_EQ(connection.reason(), "stopped");
}

}  // namespace
}  // namespace flash
