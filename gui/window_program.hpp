#pragma once

class QApplication;

namespace flash_gui {

class App;

// Shows the window and runs the event loop until it is closed. A run still
// going then does not keep the program: it leaves at once, without static
// destruction under the run's thread, and leaves esptool's child alone.
int run_window_program(QApplication& application, App& window);

}  // namespace flash_gui
