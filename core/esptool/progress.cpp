/*
 * Finds esptool's progress figures in raw output, in both v4's "(NN %)" form and v5's bar form.
 * last_progress scans '%' signs from the right and returns the first one that matches either form,
 * which is the last figure in the text. update_address then looks back within that same update for
 * a "Writing at 0x" address. progress_updates cuts the text into updates at CR or LF, runs
 * last_progress on each one, and shifts each `end` into whole-text offsets.
 */
#include "esptool/progress.hpp"

#include <cctype>
#include <string>

namespace flash {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number that ends just before `at`: digits with at most one point.
std::size_t number_start(std::string_view text, std::size_t at) {
    std::size_t start = at;
    bool point = false;
    // Walks back over digits and at most one point. It succeeds only if both the first and last
    // characters are digits: "27.3" passes, while ".3" and "27." return npos.
    while (start > 0 && (is_digit(text[start - 1]) || (text[start - 1] == '.' && !point))) {
        point = point || text[start - 1] == '.';
        --start;
    }
    return start < at && is_digit(text[start]) && is_digit(text[at - 1]) ? start : std::string_view::npos;
}

// "Writing at 0x…" in the same update as the figure that begins at `figure`.
std::optional<unsigned long> update_address(std::string_view text, std::size_t figure) {
    // An update begins after the last CR or LF before the figure, so the address found belongs to
    // that same update.
    const std::size_t update = text.find_last_of("\r\n", figure);
    const std::size_t from = update == std::string_view::npos ? 0 : update + 1;
    const std::size_t at = text.substr(from, figure - from).rfind("Writing at 0x");
    if (at == std::string_view::npos) return std::nullopt;
    // 13 is the length of "Writing at 0x"; hex digits are read from there up to the figure.
    const std::size_t digits = from + at + 13;
    std::size_t end = digits;
    while (end < figure && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == digits) return std::nullopt;
    return std::stoul(std::string(text.substr(digits, end - digits)), nullptr, 16);
}

}  // namespace

EsptoolProgress last_progress(std::string_view text) {
    // The sign > 0 bound keeps the reads of text[sign - 1] in range.
    for (std::size_t sign = text.rfind('%'); sign != std::string_view::npos && sign > 0;
         sign = text.rfind('%', sign - 1)) {
        // v4: "(NN %)"
        if (text[sign - 1] == ' ' && sign + 1 < text.size() && text[sign + 1] == ')') {
            // For "(27 %)", the sign is at 4, the number "27" starts at 1, and the '(' is at 0;
            // end is 6, just past ')'.
            const std::size_t start = number_start(text, sign - 1);
            if (start != std::string_view::npos && start > 0 && text[start - 1] == '(') {
                return {std::string(text.substr(start, sign - 1 - start)), sign + 2, update_address(text, start)};
            }
            continue;
        }
        // v5: "] 27.3%", the figure right-aligned after the bar.
        const std::size_t start = number_start(text, sign);
        if (start == std::string_view::npos) continue;
        std::size_t before = start;
        while (before > 0 && text[before - 1] == ' ') --before;
        // The v5 figure must follow ']' with at least one space between, as in "] 27.3%".
        if (before < start && before > 0 && text[before - 1] == ']') {
            return {std::string(text.substr(start, sign - start)), sign + 1, update_address(text, start)};
        }
    }
    return {};
}

std::vector<EsptoolProgress> progress_updates(std::string_view text) {
    std::vector<EsptoolProgress> updates;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos) end = text.size();
        EsptoolProgress update = last_progress(text.substr(from, end - from));
        if (!update.percent.empty()) {
            update.end += from;
            updates.push_back(std::move(update));
        }
        // A CR immediately followed by LF yields an empty segment, which produces no update.
        from = end + 1;
    }
    return updates;
}

}  // namespace flash
