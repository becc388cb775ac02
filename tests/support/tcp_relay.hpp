#pragma once

#include "platform/unique_fd.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace flash::test {

// A relay on a loopback TCP port to a Unix socket (the test server's) that
// stops forwarding on command, as a server that accepts a connection and
// then goes silent: its connections stay open and nothing passes either way;
// a new connection is accepted and hears nothing. Its thread wakes at least
// every 100 ms and ends with it.
class TcpRelay {
public:
    explicit TcpRelay(std::filesystem::path upstream);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // 0 when it could not listen.
    int port() const { return port_; }

    void stall();
    // Stalls once a client's bytes hold `text`; they pass only after resume().
    void stall_on(const std::string& text);
    void resume();
    bool stalled() const;

private:
    struct Pair;
    void run();

    std::filesystem::path upstream_;
    UniqueFd listener_, wake_read_, wake_write_;
    int port_ = 0;
    mutable std::mutex mutex_;
    bool stalled_ = false, stop_ = false;
    std::string trigger_;
    std::thread thread_;
};

}  // namespace flash::test
