#include "esptool/plain_output.hpp"

namespace flash {

void PlainOutput::end_line(std::string& out, bool by_newline) {
    while (!line_.empty() && (line_.back() == ' ' || line_.back() == '\t')) line_.pop_back();
    // "\r\n" and "\r\e[K…" end one line, not two; an empty line of esptool's own stays.
    if (!line_.empty() || (by_newline && !after_return_)) out += line_ + "\n";
    line_.clear();
    after_return_ = !by_newline;
}

std::string PlainOutput::feed(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        switch (escape_) {
            case Escape::started:
                escape_ = c == '[' ? Escape::csi : c == ']' ? Escape::osc : Escape::none;
                continue;
            case Escape::csi:
                // Parameters and intermediates, then one final byte from '@' to '~'.
                if (c >= '@' && c <= '~') escape_ = Escape::none;
                continue;
            case Escape::osc:
                // Ended by BEL, or by ESC (the string terminator's first byte).
                if (c == '\a') escape_ = Escape::none;
                if (c == '\x1b') escape_ = Escape::started;
                continue;
            case Escape::none:
                break;
        }
        if (c == '\x1b') {
            escape_ = Escape::started;
        } else if (c == '\n') {
            end_line(out, true);
        } else if (c == '\r') {
            if (!line_.empty()) end_line(out, false);
            after_return_ = true;
        } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
            line_ += c;
        }
    }
    return out;
}

std::string PlainOutput::finish() {
    std::string out;
    if (!line_.empty()) end_line(out, true);
    escape_ = Escape::none;
    after_return_ = false;
    return out;
}

}  // namespace flash
