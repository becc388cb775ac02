#include "display_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace flash_gui {

namespace {
DisplayCheck* active_check = nullptr;
}  // namespace

DisplayCheck::DisplayCheck(std::string no_display_line) : no_display_line_(std::move(no_display_line)) {
    active_check = this;
    previous_ = qInstallMessageHandler(&DisplayCheck::on_message);
}

DisplayCheck::~DisplayCheck() {
    qInstallMessageHandler(previous_);
    active_check = nullptr;
    for (const auto& [type, text] : held_) {
        if (previous_) {
            previous_(type, QMessageLogContext(), text);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(text));
        }
    }
}

void DisplayCheck::on_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg) {
        // The only fatal message of the construction: no platform plugin
        // could be started, which is what an unreachable display gives.
        std::fprintf(stderr, "%s\n", active_check->no_display_line_.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    active_check->held_.emplace_back(type, text);
}

}  // namespace flash_gui
