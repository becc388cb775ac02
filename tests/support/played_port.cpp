#include "played_port.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace flash::test {

PlayedPort::PlayedPort() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) path_ = ::ptsname(master_);
}

PlayedPort::~PlayedPort() {
    if (player_.joinable()) player_.join();
    if (master_ >= 0) ::close(master_);
}

void PlayedPort::play(std::string log, std::chrono::milliseconds after) {
    if (player_.joinable()) player_.join();
    player_ = std::thread([this, log = std::move(log), after] {
        std::this_thread::sleep_for(after);
        [[maybe_unused]] const ssize_t written = ::write(master_, log.data(), log.size());
    });
}

}  // namespace flash::test
