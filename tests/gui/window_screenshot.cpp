// Renders the window after a picked image and a run against the fake
// esptool, and saves it as a PNG. Used by scripts/screenshot.sh.
// Usage: window_screenshot OUTPUT.png WORK_DIR [failure]
// By default the run succeeds and the window alone is saved. With "failure"
// every write fails as a silent controller makes it fail, and the whole
// screen is saved with the error box open on its details.
#include "app.hpp"
#include "fake_dialogs.hpp"
#include "fake_esptool_control.hpp"
#include "pause.hpp"
#include "ports.hpp"
#include "run_context.hpp"
#include "temp_dir.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The real error box, shown without blocking so that it can be saved with
// its details open.
class ShowingDialogs final : public flash_gui::Dialogs {
public:
    explicit ShowingDialogs(std::function<void()> shown) : shown_(std::move(shown)) {}
    std::optional<QString> open_firmware(QWidget*) override { return pick; }
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void error(QWidget* parent, const QString& title, const QString& text, const QString& details) override {
        auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
        box->setDetailedText(details);
        box->show();
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::ActionRole) button->click();  // "Show Details..."
        }
        shown_();
    }
    QString pick;

private:
    std::function<void()> shown_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png WORK_DIR [failure]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    const bool failure = argc > 3 && std::string(argv[3]) == "failure";
    const std::filesystem::path work = std::filesystem::absolute(argv[2]);
    std::filesystem::create_directories(work);
    flash::test::write_file(work / "firmware.bin", flash::test::esp_image());
    ::setenv("PATH", flash::test::FakeEsptoolControl::search_path_with_fake().c_str(), 1);
    flash::testing::override_run_context(flash::RunContext{false, work, work});
    flash::testing::override_port_list([] {
        return std::vector<flash::SerialPortInfo>{{"/dev/cu.usbserial-0001", "CP2102 USB to UART Bridge Controller"}};
    });
    flash::testing::override_pause([](std::chrono::milliseconds) {});
    flash::test::FakeEsptoolControl fake(work);
    fake.rule("write_flash * * * 2 \\e[1;31m\\nA fatal error occurred: Failed to connect to Espressif device: No "
              "serial data received.\\nFor troubleshooting steps visit: "
              "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html\\e[0m\\n");
    if (!failure) fake.reset();

    const QString output = QString::fromLocal8Bit(argv[1]);
    const QString image = QString::fromStdString((work / "firmware.bin").string());
    std::unique_ptr<flash_gui::App> window;
    // The box is the run's end: let the last lines paint, then save.
    auto save_soon = [&] {
        QTimer::singleShot(500, [&] {
            const QPixmap picture =
                failure ? QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 940, 640) : window->grab();
            application.exit(picture.save(output) ? 0 : 1);
        });
    };
    std::shared_ptr<flash_gui::Dialogs> dialogs;
    if (failure) {
        auto showing = std::make_shared<ShowingDialogs>(save_soon);
        showing->pick = image;
        dialogs = showing;
    } else {
        auto recording = std::make_shared<flash_gui::test::FakeDialogs>();
        recording->picks << image;
        recording->while_open = save_soon;
        dialogs = recording;
    }
    window = std::make_unique<flash_gui::App>(dialogs);
    QTimer::singleShot(200, window.get(), [&window] {
        window->pick_firmware();
        window->start();
    });
    QTimer::singleShot(20000, [&] { application.exit(3); });
    window->show();
    if (failure) window->move(40, 40);
    return application.exec();
}
