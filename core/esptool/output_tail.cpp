/*
 * Turns the raw bytes of esptool's two streams into the lines a terminal would show, keeping only
 * a bounded tail of them. append cuts each stream's bytes at line breaks, holding the unended
 * remainder per stream and capping it at MAX_LINE_BYTES. Each completed line is cleaned by
 * visible_text and handed to complete, which tells the listener first and then trims the kept
 * deque by line count and byte total. lines and unfinished add the still-open remainders, cleaned
 * the same way, without changing any state.
 */
#include "esptool/output_tail.hpp"


namespace flash {

namespace {

// Removes CSI sequences (ESC [ parameters final-byte) and two-byte escapes.
std::string without_escapes(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\x1b') {
            out += raw[i];
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '[') {
            // Skips the parameter bytes up to the final byte (0x40 to 0x7e); the loop's own ++i
            // then steps past that final byte. For "\x1b[31mX", i stops at 'm' and the next pass
            // copies 'X'. A sequence cut off at the end drops everything after it.
            i += 2;
            while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
        } else {
            // Any other escape loses ESC and the one byte after it.
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string visible_text(std::string_view raw) {
    std::string text = without_escapes(raw);
    // A carriage return at the very end only ends the line ("\r\n").
    while (!text.empty() && text.back() == '\r') text.pop_back();
    // For "10%\r20%\r\n" the trailing CR is dropped first, leaving "10%\r20%", and then only "20%"
    // is kept.
    if (const auto cr = text.rfind('\r'); cr != std::string::npos) text.erase(0, cr + 1);
    return text;
}

void OutputTail::append(Stream stream, std::string_view bytes) {
    std::string& partial = partial_[stream == Stream::out ? 0 : 1];
    for (std::size_t begin = 0; begin < bytes.size();) {
        const std::size_t end = bytes.find('\n', begin);
        partial.append(bytes.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        // An unended line keeps only its last MAX_LINE_BYTES bytes.
        if (partial.size() > MAX_LINE_BYTES) partial.erase(0, partial.size() - MAX_LINE_BYTES);
        if (end == std::string_view::npos) return;
        complete(visible_text(partial));
        partial.clear();
        begin = end + 1;
    }
}

void OutputTail::complete(std::string line) {
    // The listener hears the line before trimming can drop it.
    if (on_line_) on_line_(line);
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    // Room is left for an unfinished line of each stream.
    while (lines_.size() > MAX_LINES || bytes_ > MAX_BYTES - 2 * MAX_LINE_BYTES) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
    }
}

std::vector<std::string> OutputTail::lines() const {
    std::vector<std::string> all(lines_.begin(), lines_.end());
    for (std::string& line : unfinished()) all.push_back(std::move(line));
    return all;
}

std::vector<std::string> OutputTail::unfinished() const {
    std::vector<std::string> open;
    for (const auto& partial : partial_) {
        if (!partial.empty()) open.push_back(visible_text(partial));
    }
    return open;
}


}  // namespace flash
