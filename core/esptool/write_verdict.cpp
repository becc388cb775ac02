/*
 * Follows esptool's lines one at a time: a "Wrote … at 0x…" line makes its address the current
 * region, a later exact "Hash of data verified." line confirms it once, and the first mismatch or
 * empty-region message after any write names the current region.
 */
#include "esptool/write_verdict.hpp"

#include <cstdlib>
#include <string>

namespace flash {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// "Wrote 300000 bytes (123456 compressed) at 0x00010000 in 0.4 seconds ...": the address.
std::optional<std::uint32_t> written_address(std::string_view line) {
    if (!line.starts_with("Wrote ")) return std::nullopt;
    const std::size_t at = line.find(" at 0x");
    if (at == std::string_view::npos) return std::nullopt;
    // Up to eight characters after "0x" are parsed; "0x00010000" gives 65536, and a line with no
    // hex digits there counts as no write.
    const std::string digits(line.substr(at + 6, 8));
    char* end = nullptr;
    const unsigned long address = std::strtoul(digits.c_str(), &end, 16);
    if (end == digits.c_str()) return std::nullopt;
    return static_cast<std::uint32_t>(address);
}

}  // namespace

void WriteVerdict::read_line(std::string_view raw) {
    const std::string_view line = trimmed(raw);
    if (const auto address = written_address(line)) {
        written_ = address;
        pending_ = true;
    } else if (line == "Hash of data verified." && pending_) {
        verified_.push_back(*written_);
        pending_ = false;
    } else if (written_ && !mismatched_ &&
               (line.find("MD5 of file does not match data in flash!") != std::string_view::npos ||
                line.find("Write failed, the written flash region is empty.") != std::string_view::npos)) {
        // Only the first mismatch is kept; later ones leave it as it is.
        mismatched_ = written_;
    }
}

}  // namespace flash
