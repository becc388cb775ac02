// Starts a program with some signals ignored, as nohup (SIGHUP), a shell's
// background job (SIGINT) or a careless parent (SIGCHLD) does.
// Usage: with_ignored_signals SIGNAL[,SIGNAL...] PROGRAM [ARG...]
// where each SIGNAL is a number.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SIGNAL[,SIGNAL...] PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    std::istringstream numbers(argv[1]);
    for (std::string number; std::getline(numbers, number, ',');) std::signal(std::atoi(number.c_str()), SIG_IGN);
    ::execv(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
}
