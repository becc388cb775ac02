#include "line_display.hpp"

#include "console_size.hpp"
#include "display_width.hpp"

#include "report/shown_text.hpp"
#include "report/tenths_text.hpp"
#include "platform/write_all.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <unistd.h>

namespace flash_line {

namespace {

void out(const std::string& text) { flash::write_all(STDOUT_FILENO, text); }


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

bool LineDisplay::stdout_redraws_in_place() { return console_redraws_in_place(); }

// Back over the live area, line by line: `above` (lines that stay, printed
// once) and then the area anew, each line cleared as it is written, and
// rows the area no longer needs cleared one by one. Never an erase of the
// display: tmux and other terminals keep a copy of a screen cleared from its
// top in their history, one stale copy of the area per redraw.
std::string LineDisplay::rewritten(const std::vector<std::string>& above, const std::vector<std::string>& area,
                                   unsigned short columns) {
    std::string text;
    if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "A";
    std::size_t written = 0;
    for (const auto& line : above) {
        text += "\r\x1b[2K" + line;
        ++written;
    }
    for (const auto& line : area) text += "\r\x1b[2K" + fitted_to_columns(line, columns) + "\n";
    written += area.size();
    if (written < drawn_) {
        const std::size_t left = drawn_ - written;
        for (std::size_t i = 0; i < left; ++i) text += "\r\x1b[2K\n";
        text += "\x1b[" + std::to_string(left) + "A";
    }
    drawn_ = area.size();
    return text;
}

std::vector<std::string> LineDisplay::area_lines(const std::vector<DeviceView>& views, std::size_t room) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    for (const auto& view : views) {
        if (!view.finished()) lines.push_back(line_of(view, now));
    }
    // More lines than rows would scroll every redraw into the history.
    if (lines.size() > room) {
        const std::size_t more = lines.size() - (room - 1);
        lines.resize(room - 1);
        lines.push_back("… and " + std::to_string(more) + " more");
    }
    return lines;
}

std::size_t LineDisplay::room_of(unsigned short rows) { return std::max<std::size_t>(1, rows - 1u); }

void LineDisplay::redraw(const std::vector<DeviceView>& views) {
    const ConsoleSize size = console_size();
    out(rewritten({}, area_lines(views, room_of(size.rows)), size.columns));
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
    const ConsoleSize size = console_size();
    // The outcome line scrolls up into the history as the area is drawn below it.
    out(rewritten({fitted_to_columns(line, size.columns) + "\n"}, area_lines(views, room_of(size.rows)), size.columns));
}

void LineDisplay::refresh(const std::vector<DeviceView>& views) {
    if (terminal_) redraw(views);
}

void LineDisplay::outcome() {
    if (bell_) out("\a");
}

void LineDisplay::print(const std::string& text) {
    out((terminal_ ? rewritten({}, {}, console_size().columns) : std::string()) + text);
}

}  // namespace flash_line
