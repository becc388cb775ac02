/*
 * Opens a pseudo-terminal master whose slave path the program under test opens. Timed texts are
 * written to the master from one player thread at a time.
 */
#include "played_port.hpp"

#include <algorithm>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace flash::test {

PlayedPort::PlayedPort() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // path_ is set only when all three calls succeed, so ready() reports any failure.
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) path_ = ::ptsname(master_);
}

PlayedPort::~PlayedPort() {
    if (player_.joinable()) player_.join();
    if (master_ >= 0) ::close(master_);
}

void PlayedPort::play(std::string log, std::chrono::milliseconds after, std::size_t piece) {
    play_at({{after, std::move(log)}}, piece);
}

void PlayedPort::play_at(Timeline timeline, std::size_t piece) {
    // A new timeline waits for the previous one to finish, so two threads never write at once.
    if (player_.joinable()) player_.join();
    // Delays count from this call, not from when the thread starts.
    const auto start = std::chrono::steady_clock::now();
    player_ = std::thread([this, timeline = std::move(timeline), piece, start] {
        for (const auto& [after, log] : timeline) {
            std::this_thread::sleep_until(start + after);
            const std::size_t step = piece == 0 ? log.size() : piece;
            for (std::size_t at = 0; at < log.size(); at += step) {
                const std::size_t size = std::min(step, log.size() - at);
                // A short or failed write ends the whole timeline.
                if (::write(master_, log.data() + at, size) != static_cast<ssize_t>(size)) return;
                if (piece != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
}

void PlayedPort::hang_up() {
    // Joining first keeps the player from writing to a closed descriptor; setting -1 keeps the
    // destructor from closing it again.
    if (player_.joinable()) player_.join();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

}  // namespace flash::test
