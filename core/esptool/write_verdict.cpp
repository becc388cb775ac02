#include "esptool/write_verdict.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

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
    const std::string digits(line.substr(at + 6, 8));
    char* end = nullptr;
    const unsigned long address = std::strtoul(digits.c_str(), &end, 16);
    if (end == digits.c_str()) return std::nullopt;
    return static_cast<std::uint32_t>(address);
}

}  // namespace

std::vector<std::uint32_t> hash_verified_regions(const std::vector<std::string>& lines) {
    std::vector<std::uint32_t> verified;
    bool pending = false;  // a region written whose hash has not been told yet
    std::uint32_t written = 0;
    for (const std::string& raw : lines) {
        const std::string_view line = trimmed(raw);
        if (const auto address = written_address(line)) {
            written = *address;
            pending = true;
        } else if (line == "Hash of data verified." && pending) {
            verified.push_back(written);
            pending = false;
        }
    }
    return verified;
}

}  // namespace flash

namespace flash {

std::optional<std::uint32_t> hash_mismatched_region(const std::vector<std::string>& lines) {
    std::optional<std::uint32_t> written;
    for (const std::string& raw : lines) {
        const std::string_view line = trimmed(raw);
        if (const auto address = written_address(line)) {
            written = address;
        } else if (written && (line.find("MD5 of file does not match data in flash!") != std::string_view::npos ||
                               line.find("Write failed, the written flash region is empty.") != std::string_view::npos)) {
            return written;
        }
    }
    return std::nullopt;
}

}  // namespace flash
