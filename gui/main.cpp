#include "app.hpp"
#include "device_job.hpp"
#include "display_check.hpp"
#include "line_program.hpp"
#include "line_window.hpp"
#include "plan/config.hpp"
#include "platform/process_signals.hpp"
#include "platform/standard_descriptors.hpp"
#include "window_program.hpp"

#include <QApplication>
#include <QIcon>
#if defined(Q_OS_MACOS)
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <cstring>
#include <optional>
#include <string>

namespace {

#if defined(__linux__)
// Qt aborts with a platform-plugin error when it cannot open a display; say
// so in one line and point at the console program instead.
bool display_reachable() {
    return std::getenv("QT_QPA_PLATFORM") || std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}
#else
bool display_reachable() { return true; }
#endif

}  // namespace

int main(int argc, char** argv) {
    flash::prepare_process_signals();
    flash::open_closed_standard_descriptors();
    // The production line's window runs each controller's job as this same
    // program, as dorvane-flash-line does.
    if (argc > 1 && std::strcmp(argv[1], flash_line::DEVICE_RUN_OPTION) == 0) return flash_line::run_line(argc, argv);
    const bool line_mode = argc > 1 && std::strcmp(argv[1], "--line") == 0;
    // esptool's output is passed on to standard output; a closed pipe there
    // must not end the window mid-run.
    std::signal(SIGPIPE, SIG_IGN);
    const auto console = std::filesystem::path(argc > 0 ? argv[0] : "").parent_path() / "dorvane-flash";
    const std::string no_display =
        "No display to open the window on; use the console program instead: " + console.string() + " firmware.bin";
    if (!display_reachable()) {
        std::fprintf(stderr, "%s\n", no_display.c_str());
        return 1;
    }
    std::optional<QApplication> application;
    {
        const flash_gui::DisplayCheck check(no_display);
        application.emplace(argc, argv);
    }
    // The window's class and desktop file name match the desktop entry, so
    // a desktop shows the entry's name and icon for it.
    QApplication::setApplicationName(QStringLiteral("dorvane-flash-gui"));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.dorvane.flashtool"));
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        icon.addFile(QStringLiteral(":/icons/dorvane-flash-%1.png").arg(size));
    }
    QApplication::setWindowIcon(icon);
    if (line_mode) {
        // The line program's options after --line (the image, the device
        // data); Qt has taken its own options out by now.
        std::vector<std::string> rest;
        const QStringList arguments = QApplication::arguments();
        for (qsizetype i = 2; i < arguments.size(); ++i) rest.push_back(arguments.at(i).toStdString());
        const flash_line::ParsedOptions parsed = flash_line::parse_line_options(rest);
        if (!parsed.options) {
            std::fprintf(stderr, "dorvane-flash-gui --line: %s\n", parsed.error.c_str());
            return 2;
        }
        flash_line::LineOptions options = *parsed.options;
        // The window's own way to name it: "central" in version.json.
        if (!options.central) {
            if (const std::string central = flash::configured_central(flash::load_cfg(flash::this_run_context())); !central.empty()) {
                options.central = central;
            }
        }
        flash_gui::LineWindow window(options);
        window.show();
        return QApplication::exec();
    }
#if defined(Q_OS_MACOS)
    // A bundle has one way in: the production line is in its menu bar (the
    // global one, outside the window, which stays as it is). It runs as a
    // process of its own: the interruption guard and the signal it catches
    // are the process's, and one window's run must never reach the other's.
    QMenuBar menu_bar(nullptr);
    QMenu* file = menu_bar.addMenu(QStringLiteral("File"));
    QObject::connect(file->addAction(QStringLiteral("Dorvane X Production Line")), &QAction::triggered, [] {
        QProcess::startDetached(QCoreApplication::applicationFilePath(), {QStringLiteral("--line")});
    });
#endif
    flash_gui::App window;
    return flash_gui::run_window_program(*application, window);
}
