#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace flash {

// Whether a program at `p` can be run: a regular file with execute
// permission on POSIX; on Windows, where "esptool" runs as "esptool.exe",
// `p` itself when it names an .exe, else `p` with ".exe" added.
bool is_executable_file(const std::filesystem::path& p);

// Why this process cannot make a file in `folder`, or empty when it can.
std::string folder_write_refusal(const std::filesystem::path& folder);

// The contents of `p` when it is a regular file of at most `max_bytes`.
// It is opened without blocking, so that a FIFO or a device cannot hold the
// caller up or grow its memory without end.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& p, std::int64_t max_bytes);

}  // namespace flash
