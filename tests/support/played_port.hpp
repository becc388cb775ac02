#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // `piece`: written that many bytes at a time, a millisecond apart, as a
    // USB bridge hands a 115200-baud log over; 0 for all at once.
    void play(std::string log, std::chrono::milliseconds after, std::size_t piece = 0);
    // Each text at its time from now, in order.
    using Timeline = std::vector<std::pair<std::chrono::milliseconds, std::string>>;
    void play_at(Timeline timeline, std::size_t piece = 0);
    // The port goes away: its open side sees a hang-up.
    void hang_up();

private:
    int master_ = -1;
    std::string path_;
    std::thread player_;
};

}  // namespace flash::test
