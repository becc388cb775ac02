#include "esptool/progress.hpp"

namespace flash {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number that ends just before `at`: digits with at most one point.
std::size_t number_start(std::string_view text, std::size_t at) {
    std::size_t start = at;
    bool point = false;
    while (start > 0 && (is_digit(text[start - 1]) || (text[start - 1] == '.' && !point))) {
        point = point || text[start - 1] == '.';
        --start;
    }
    return start < at && is_digit(text[start]) && is_digit(text[at - 1]) ? start : std::string_view::npos;
}

}  // namespace

EsptoolProgress last_progress(std::string_view text) {
    for (std::size_t sign = text.rfind('%'); sign != std::string_view::npos && sign > 0;
         sign = text.rfind('%', sign - 1)) {
        // v4: "(NN %)"
        if (text[sign - 1] == ' ' && sign + 1 < text.size() && text[sign + 1] == ')') {
            const std::size_t start = number_start(text, sign - 1);
            if (start != std::string_view::npos && start > 0 && text[start - 1] == '(') {
                return {std::string(text.substr(start, sign - 1 - start)), sign + 2};
            }
            continue;
        }
        // v5: "] 27.3%", the figure right-aligned after the bar.
        const std::size_t start = number_start(text, sign);
        if (start == std::string_view::npos) continue;
        std::size_t before = start;
        while (before > 0 && text[before - 1] == ' ') --before;
        if (before < start && before > 0 && text[before - 1] == ']') {
            return {std::string(text.substr(start, sign - start)), sign + 1};
        }
    }
    return {};
}

}  // namespace flash
