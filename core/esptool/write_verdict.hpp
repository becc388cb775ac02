#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace flash {

// A write session's hash lines, read one at a time as esptool prints them,
// however many lines come between them.
class WriteVerdict {
public:
    void read_line(std::string_view line);

    // The regions whose hash esptool confirmed ("Hash of data verified.")
    // after writing them, by their addresses, in the order written. A region
    // counts only when its own "Wrote … at 0x…" line comes before its hash
    // line, so a hash line can never speak for another region.
    const std::vector<std::uint32_t>& verified() const { return verified_; }
    // The region whose written bytes esptool found other than the file's (its
    // MD5 check after writing it failed, or found it empty); none otherwise.
    std::optional<std::uint32_t> mismatched() const { return mismatched_; }

private:
    std::optional<std::uint32_t> written_;  // the last region written
    bool pending_ = false;                  // its hash not told yet
    std::vector<std::uint32_t> verified_;
    std::optional<std::uint32_t> mismatched_;
};

}  // namespace flash
