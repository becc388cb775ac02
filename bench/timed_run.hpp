#pragma once

// One program run for a benchmark: its wall time, its own peak memory (not
// its children's) and its exit status, with standard input and output on the
// null device.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// This process's environment with `extra` in place of what it names.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env = extra;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const auto& replacement : extra) overridden = overridden || replacement.starts_with(key);
        if (!overridden) env.push_back(entry);
    }
    return env;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Sample {
    double seconds;
    long max_rss_kb;
    int status;
};

// `env` is the whole environment; `cwd`, when given, the working folder.
inline Sample timed_run(std::vector<std::string> args, std::vector<std::string> env,
                        const std::filesystem::path& cwd = {}) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The arguments of a benchmark of the line program on the fake esptool:
// LINE_PROGRAM FAKE_ESPTOOL_DIR [SESSION_MS] [RUNS]; none (and the usage said)
// when they are too few.
struct LineBenchArguments {
    std::filesystem::path line;
    std::string fake_dir;
    unsigned long session_ms = 1200;
    int runs = 5;
};
inline std::optional<LineBenchArguments> line_bench_arguments(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LINE_PROGRAM FAKE_ESPTOOL_DIR [SESSION_MS] [RUNS]\n", argv[0]);
        return std::nullopt;
    }
    LineBenchArguments arguments{std::filesystem::absolute(argv[1]), std::filesystem::absolute(argv[2]).string()};
    if (argc > 3) arguments.session_ms = std::strtoul(argv[3], nullptr, 10);
    if (argc > 4) arguments.runs = std::atoi(argv[4]);
    return arguments;
}

}  // namespace bench
