#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace flash::test {

struct ChildResult {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;  // standard output, or both streams when merged
    std::string err;
};

// Runs `argv` in `cwd` with `env` added to this process's environment.
// Standard output goes through a pipe; with `merge`, standard error shares it.
ChildResult run_child(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::vector<std::string>& env = {}, bool merge = false);

}  // namespace flash::test
