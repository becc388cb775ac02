#include "line_display.hpp"

#include "display_width.hpp"

#include "report/shown_text.hpp"
#include "report/tenths_text.hpp"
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

}  // namespace

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
    return flash::tenths_text(elapsed) + " s";
}

std::string LineDisplay::line_of(const DeviceView& view, std::chrono::steady_clock::time_point now) {
    std::string line = flash::shown_text(view.port);
    if (!view.mac.empty()) line += "  " + flash::shown_text(view.mac);
    const auto elapsed = now - view.started;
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
        case DeviceView::State::failed:
        case DeviceView::State::interrupted:
        case DeviceView::State::no_device:
            break;  // finished runs leave the live area; their outcome is printed once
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
    for (const auto& line : lines) text += "\r\x1b[2K" + fitted_to_columns(line, size.ws_col) + "\n";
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
    out(cleared_area() + "\r\x1b[2K" + fitted_to_columns(line, terminal_size().ws_col) + "\n");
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
