#include "display_width.hpp"

#include "character_columns.hpp"

namespace flash_line {

namespace {

constexpr char32_t EMOJI_PRESENTATION = 0xFE0F;

// The next character of `text` at `at`, and how many bytes it takes.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
        code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    if (at + length > text.size()) length = text.size() - at;
    return code;
}

int columns_of(char32_t code) {
    const int width = character_columns(code);
    if (width >= 0) return width;
    return code < 0x20 || (code >= 0x7F && code < 0xA0) ? 0 : 1;
}

// The columns of the character at `at`, taking the emoji selector after it
// into account.
int columns_at(std::string_view text, std::size_t at, std::size_t& length) {
    const char32_t code = decode(text, at, length);
    int width = code == EMOJI_PRESENTATION ? 0 : columns_of(code);
    if (width == 1 && at + length < text.size()) {
        std::size_t next_length = 0;
        if (decode(text, at + length, next_length) == EMOJI_PRESENTATION) width = 2;
    }
    return width;
}

}  // namespace

int display_columns(std::string_view text) {
    int used = 0;
    for (std::size_t at = 0, length = 0; at < text.size(); at += length) used += columns_at(text, at, length);
    return used;
}

std::string fitted_to_columns(std::string_view text, int columns) {
    const int room = columns - 1;
    if (display_columns(text) <= room) return std::string(text);
    // Cut where the rest and the "…" after it still fit.
    int used = 0;
    std::size_t at = 0;
    for (std::size_t length = 0; at < text.size(); at += length) {
        const int width = columns_at(text, at, length);
        if (used + width + 1 > room) break;
        used += width;
    }
    return std::string(text.substr(0, at)) + "…";
}

}  // namespace flash_line
