/*
 * Carries arbitrary bytes through JSON. `bytes_value` keeps bytes that pass a check of UTF-8's
 * shape as a JSON string and writes any others as an object whose "hex" member holds two lowercase
 * hex digits per byte. `bytes_of` reads either form back and raises on hex it cannot read.
 */
#include "json_bytes.hpp"

#include <stdexcept>

namespace flash_line {

namespace {

// Checks the shape of each sequence: a lead of 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three,
// 11110xxx four. Any other lead, such as a stray continuation byte, fails, as does a sequence cut
// off by the end or one with a following byte not of the form 10xxxxxx.
bool is_utf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

nlohmann::json bytes_value(const std::string& bytes) {
    // The empty string passes and stays a plain string.
    if (is_utf8(bytes)) return bytes;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // High nibble first: the byte 0xC3 becomes "c3".
        hex += DIGITS[static_cast<unsigned char>(c) >> 4];
        hex += DIGITS[static_cast<unsigned char>(c) & 0xF];
    }
    return nlohmann::json{{"hex", hex}};
}

std::string bytes_of(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = object.at(key);
    if (value.is_string()) return value.get<std::string>();
    // Not a string: the value must be an object with "hex", or `at` raises nlohmann's exception.
    const std::string hex = value.at("hex").get<std::string>();
    // Only the lowercase digits that `bytes_value` writes are taken; "A" raises.
    const auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument(std::string("\"") + key + "\" holds a hex digit that is none");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument(std::string("\"") + key + "\" holds an odd count of hex digits");
    std::string bytes;
    // Each pair makes one byte: "c3" gives 12 * 16 + 3 = 195.
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return bytes;
}

}  // namespace flash_line
