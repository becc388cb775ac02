#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace flash::test {

// A pseudo-terminal that stands for a controller's serial port: the program
// under test opens `path()`, and `play` writes a start-up log to it from a
// thread of its own after a delay, as a chip prints after its reset.
class PlayedPort {
public:
    PlayedPort();
    ~PlayedPort();
    PlayedPort(const PlayedPort&) = delete;
    PlayedPort& operator=(const PlayedPort&) = delete;

    bool ready() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    void play(std::string log, std::chrono::milliseconds after);

private:
    int master_ = -1;
    std::string path_;
    std::thread player_;
};

}  // namespace flash::test
