/*
 * Runs the window's event loop, then picks how the process ends.
 */
#include "window_program.hpp"

#include "app.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace flash_gui {

int run_window_program(QApplication& application, App& window) {
    window.show();
    const int status = application.exec();
    if (window.worker_active()) {
        // _Exit skips flushing, so buffered output is flushed first.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace flash_gui
