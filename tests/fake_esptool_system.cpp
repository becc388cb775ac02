/*
 * POSIX implementations of the fake esptool's system needs: signal handlers that leave inherited
 * ignored signals alone, sleeps that resume after a handler, ending itself or its parent by
 * signal, filling standard output's pipe, listing open descriptors and hex MD5 through OpenSSL's
 * EVP_Digest; the functions share no state.
 */
#include "fake_esptool_system.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace fake_system {

void prepare_streams() {}

void catch_interrupting_signals(void (*handler)(int)) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        // A null new action only reads the current one, so a signal started as ignored stays
        // ignored.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        std::signal(signal, handler);
    }
}

void sleep_seconds(unsigned seconds) {
    // sleep returns the seconds still left when a handler interrupts it; looping sleeps them out.
    for (unsigned left = seconds; left > 0;) left = ::sleep(left);
}

void kill_parent() { ::kill(::getppid(), SIGKILL); }

void end_by_sigterm() {
    std::signal(SIGTERM, SIG_DFL);
    ::kill(::getpid(), SIGTERM);
    while (true) ::pause();
}

void fill_stdout() {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string block(512, 'f');
    // Under O_NONBLOCK a full pipe makes write fail instead of blocking, which ends the loop.
    while (::write(STDOUT_FILENO, block.data(), block.size()) > 0) {
    }
    // The file description is shared with the program that started us.
    ::fcntl(STDOUT_FILENO, F_SETFL, flags);
}

std::string open_descriptors() {
    std::string line;
    for (int fd = 0; fd < 1024; ++fd) {
        // F_GETFD fails on a closed descriptor, so only open ones among 0 to 1023 are listed.
        if (::fcntl(fd, F_GETFD) >= 0) line += " " + std::to_string(fd);
    }
    return line;
}

std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

}  // namespace fake_system
