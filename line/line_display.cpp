#include "line_display.hpp"

#include "report/shown_text.hpp"
#include "platform/write_all.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sys/ioctl.h>
#include <unistd.h>

namespace flash_line {

namespace {

void out(const std::string& text) { flash::write_all(STDOUT_FILENO, text); }

winsize terminal_size() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) size = {};
    if (size.ws_col == 0) size.ws_col = 80;
    if (size.ws_row == 0) size.ws_row = 24;
    return size;
}

// The line cut to the terminal's width: a line that wrapped would throw
// the cursor moves of every later redraw off. Wide characters (emoji) take
// two columns, the emoji variation selector none.
std::string fitted(const std::string& line, int columns) {
    int used = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto lead = static_cast<unsigned char>(line[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t i = 1; i < length && at + i < line.size(); ++i) {
            code = (code << 6) | (static_cast<unsigned char>(line[at + i]) & 0x3F);
        }
        const int width = code == 0xFE0F ? 0 : code >= 0x1100 && code != 0x2013 ? 2 : 1;
        if (used + width > columns - 1) return line.substr(0, at) + "…";
        used += width;
        at += length;
    }
    return line;
}

}  // namespace

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

std::string LineDisplay::line_of(const DeviceView& view, std::chrono::steady_clock::time_point now) {
    std::string line = flash::shown_text(view.port);
    if (!view.mac.empty()) line += "  " + flash::shown_text(view.mac);
    const auto elapsed = (view.finished() ? view.ended : now) - view.started;
    switch (view.state) {
        case DeviceView::State::waiting:
            return line + "  waiting for a free slot";
        case DeviceView::State::probing:
            return line + "  probing";
        case DeviceView::State::running:
            line += "  " + view.step;
            if (!view.baud.empty()) line += " @ " + flash::shown_text(view.baud);
            if (!view.percent.empty()) line += "  " + view.percent + " %";
            return line + "  " + seconds_text(elapsed);
        case DeviceView::State::flashed:
            return line + "  ✅ flashed and verified  " + seconds_text(elapsed);
        case DeviceView::State::failed:
            return line + "  ❌ " + flash::shown_text(view.cause);
        case DeviceView::State::interrupted:
            return line + (view.device_written ? "  ⚠️ interrupted: may be partly written"
                                               : "  ⚠️ interrupted before anything was written");
        case DeviceView::State::no_device:
            return line + "  no ESP device answered";
    }
    return line;
}

bool LineDisplay::stdout_redraws_in_place() {
    if (::isatty(STDOUT_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    const std::string_view name = term ? term : "";
    return !name.empty() && name != "dumb" && name != "unknown";
}

std::string LineDisplay::cleared_area() {
    if (drawn_ == 0) return {};
    const std::string text = "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J";
    drawn_ = 0;
    return text;
}

void LineDisplay::redraw(const std::vector<DeviceView>& views) {
    const auto now = std::chrono::steady_clock::now();
    const winsize size = terminal_size();
    // More lines than rows would scroll every redraw into the history.
    const std::size_t room = std::max<std::size_t>(1, size.ws_row - 1u);
    std::vector<std::string> lines;
    for (const auto& view : views) {
        if (!view.finished()) lines.push_back(line_of(view, now));
    }
    if (lines.size() > room) {
        const std::size_t more = lines.size() - (room - 1);
        lines.resize(room - 1);
        lines.push_back("… and " + std::to_string(more) + " more");
    }
    std::string text;
    if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "A";
    for (const auto& line : lines) text += "\r\x1b[2K" + fitted(line, size.ws_col) + "\n";
    if (lines.size() < drawn_) text += "\r\x1b[J";
    drawn_ = lines.size();
    out(text);
}

void LineDisplay::changed(const std::vector<DeviceView>& views, const std::string& event) {
    if (terminal_) {
        redraw(views);
    } else if (!event.empty()) {
        out(event + "\n");
    }
}

void LineDisplay::finished(const std::vector<DeviceView>& views, const std::string& line) {
    if (!terminal_) {
        out(line + "\n");
        return;
    }
    out(cleared_area() + "\r\x1b[2K" + fitted(line, terminal_size().ws_col) + "\n");
    redraw(views);
}

void LineDisplay::refresh(const std::vector<DeviceView>& views) {
    if (terminal_) redraw(views);
}

void LineDisplay::outcome() {
    if (bell_) out("\a");
}

void LineDisplay::print(const std::string& text) {
    out((terminal_ ? cleared_area() : std::string()) + text);
}

}  // namespace flash_line
