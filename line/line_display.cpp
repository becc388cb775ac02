#include "line_display.hpp"

#include "shown_text.hpp"
#include "write_all.hpp"

#include <cstdio>

#include <unistd.h>

namespace flash_line {

namespace {

void out(const std::string& text) { flash::write_all(STDOUT_FILENO, text); }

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
            if (view.percent >= 0) line += "  " + std::to_string(view.percent) + " %";
            return line + "  " + seconds_text(elapsed);
        case DeviceView::State::flashed:
            return line + "  ✅ flashed and verified  " + seconds_text(elapsed);
        case DeviceView::State::failed:
            return line + "  ❌ " + flash::shown_text(view.cause);
        case DeviceView::State::interrupted:
            return line + "  ⚠️ interrupted: may be partly written";
        case DeviceView::State::no_device:
            return line + "  no ESP device answered";
    }
    return line;
}

void LineDisplay::redraw(const std::vector<DeviceView>& views) {
    const auto now = std::chrono::steady_clock::now();
    std::string text;
    if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "A";
    for (const auto& view : views) text += "\r\x1b[2K" + line_of(view, now) + "\n";
    drawn_ = views.size();
    out(text);
}

void LineDisplay::changed(const std::vector<DeviceView>& views, const DeviceView&, const std::string& event) {
    if (terminal_) {
        redraw(views);
    } else if (!event.empty()) {
        out(event + "\n");
    }
}

void LineDisplay::refresh(const std::vector<DeviceView>& views) {
    if (terminal_) redraw(views);
}

void LineDisplay::outcome(const DeviceView&) {
    if (bell_) out("\a");
}

void LineDisplay::print(const std::string& text) {
    out(text);
    drawn_ = 0;  // what follows starts below it
}

}  // namespace flash_line
