// The production line's window under the offscreen platform, driving the
// same engine as dorvane-flash-line against the fake esptool and a fake
// port list.
#include "device_tile.hpp"
#include "fake_esptool_control.hpp"
#include "line_window.hpp"
#include "plan/ports.hpp"
#include "temp_dir.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <mutex>

using flash::test::FakeEsptoolControl;
using flash::test::ScopedSearchPath;
using flash::test::TempDir;
using flash_gui::LineWindow;

namespace {

constexpr int RUN_TIMEOUT_MS = 20000;

}  // namespace

class LineWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempDir> root;
    std::unique_ptr<FakeEsptoolControl> fake;
    std::unique_ptr<ScopedSearchPath> search_path;
    std::mutex ports_mutex;
    std::vector<flash::SerialPortInfo> ports;
    QStringList sounds, opened;

    void plug(std::vector<flash::SerialPortInfo> now) {
        const std::lock_guard lock(ports_mutex);
        ports = std::move(now);
    }
    flash_line::LineOptions options() const {
        flash_line::LineOptions options;
        options.image = (root->path() / "fw.bin").string();
        options.log_dir = (root->path() / "logs").string();
        options.boot_check = false;
        options.job_program = LINE_WITH_FAKE_PORTS;
        return options;
    }
    std::unique_ptr<LineWindow> window() {
        LineWindow::Hooks hooks;
        hooks.sound = [this](bool success) { sounds << (success ? QStringLiteral("success") : QStringLiteral("failure")); };
        hooks.open_log = [this](const QString& path) { opened << path; };
        auto made = std::make_unique<LineWindow>(options(), hooks);
        made->resize(1100, 600);
        made->show();
        return made;
    }
    static bool all_finished(const LineWindow& w, std::size_t count) {
        if (w.tiles.size() != count) return false;
        for (const auto& [port, tile] : w.tiles) {
            if (!tile->view().finished()) return false;
        }
        return true;
    }

private slots:
    void init() {
        root = std::make_unique<TempDir>();
        fake = std::make_unique<FakeEsptoolControl>(root->path());
        search_path = std::make_unique<ScopedSearchPath>(FakeEsptoolControl::search_path_with_fake());
        flash::test::write_file(root->path() / "fw.bin", flash::test::esp_image());
        flash::test::write_file(root->path() / "ports", "");
        qputenv("DORVANE_TEST_PORTS_FILE", QByteArray::fromStdString((root->path() / "ports").string()));
        flash::testing::override_port_list([this] {
            const std::lock_guard lock(ports_mutex);
            return ports;
        });
        plug({});
        sounds.clear();
        opened.clear();
    }

    void cleanup() {
        flash::testing::override_port_list({});
        qunsetenv("DORVANE_TEST_PORTS_FILE");
        search_path.reset();
        fake.reset();
        root.reset();
    }

    void four_controllers_end_in_their_own_colours_and_counts() {
        fake->rule("flash-id /dev/ttyS0 * * 2");  // silent (the first matching rule wins)
        fake->rule("flash-id * * * 0", "Connected to ESP32 on x:\nMAC:                24:0a:c4:12:34:56\n");
        fake->rule("write_flash /dev/ttyUSB1 * 0xE000 nohash-0x150000");  // app1 never confirmed
        fake->rule("write_flash /dev/ttyUSB3 921600 * 2");                 // needs a lower rate
        plug({{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"}, {"/dev/ttyS0", ""}, {"/dev/ttyUSB3", "CP2102"}});
        auto w = window();
        QVERIFY(w->start_stop->isEnabled());
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        QCOMPARE(w->start_stop->text(), QStringLiteral("Stop station"));
        QTRY_VERIFY_WITH_TIMEOUT(all_finished(*w, 4), RUN_TIMEOUT_MS);
        QCOMPARE(w->tiles.at("/dev/ttyUSB0")->colour(), QStringLiteral("#c8efc8"));
        QCOMPARE(w->tiles.at("/dev/ttyUSB0")->text(), QStringLiteral("/dev/ttyUSB0\nMAC 24:0a:c4:12:34:56\nFlashed"));
        QCOMPARE(w->tiles.at("/dev/ttyUSB1")->colour(), QStringLiteral("#f6c6c6"));
        QCOMPARE(w->tiles.at("/dev/ttyUSB1")->text(),
                 QStringLiteral("/dev/ttyUSB1\nMAC 24:0a:c4:12:34:56\nVerify failed for app1."));
        QCOMPARE(w->tiles.at("/dev/ttyS0")->text(), QStringLiteral("/dev/ttyS0\nNo ESP device answered"));
        QCOMPARE(w->tiles.at("/dev/ttyUSB3")->colour(), QStringLiteral("#c8efc8"));
        QVERIFY(fake->invocations().find("--port /dev/ttyUSB3 --baud 460800 write_flash") != std::string::npos);
        QTRY_COMPARE_WITH_TIMEOUT(w->counters->text(),
                                  QStringLiteral("Flashed 2 · Failed 1 · In progress 0 · Today: 2 flashed, 1 failed"),
                                  RUN_TIMEOUT_MS);
        sounds.sort();
        QCOMPARE(sounds, (QStringList{"failure", "success", "success"}));
        // A failure's log opens from its tile.
        QTest::mouseDClick(w->tiles.at("/dev/ttyUSB1"), Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened.at(0).endsWith(QStringLiteral("-_dev_ttyUSB1.log")));
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->start_stop->text(), QStringLiteral("Start station"), RUN_TIMEOUT_MS);
    }

    void a_finished_tile_goes_with_its_controller_and_the_next_one_gets_a_new_run() {
        auto w = window();
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        plug({{"/dev/ttyUSB0", "CP2102"}});
        QTRY_VERIFY_WITH_TIMEOUT(all_finished(*w, 1), RUN_TIMEOUT_MS);
        plug({});
        QTRY_VERIFY_WITH_TIMEOUT(w->tiles.empty(), RUN_TIMEOUT_MS);
        plug({{"/dev/ttyUSB0", "CP2102"}});
        QTRY_VERIFY_WITH_TIMEOUT(all_finished(*w, 1), RUN_TIMEOUT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(w->counters->text().startsWith(QStringLiteral("Flashed 2 · Failed 0 · In progress 0")),
                                 RUN_TIMEOUT_MS);
        w->stop_station();
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), RUN_TIMEOUT_MS);
    }

    void stop_interrupts_the_runs_in_progress() {
        fake->rule("write_flash * * 0xE000 sleep");
        plug({{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"}});
        auto w = window();
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        // Both writing.
        QTRY_VERIFY_WITH_TIMEOUT(w->tiles.size() == 2, RUN_TIMEOUT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(fake->events().find("started") != fake->events().rfind("started"), RUN_TIMEOUT_MS);
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->start_stop->text(), QStringLiteral("Start station"), RUN_TIMEOUT_MS);
        for (const auto& [port, tile] : w->tiles) {
            QCOMPARE(tile->colour(), QStringLiteral("#f8e3b0"));
            QVERIFY2(tile->text().endsWith(
                         QStringLiteral("Interrupted: the device may be partly written. Flash it again before use.")),
                     qPrintable(tile->text()));
        }
        QVERIFY(sounds.isEmpty());
    }

    void a_refused_image_is_said_before_any_port_is_touched() {
        flash::test::write_file(root->path() / "fw.bin", "not an image at all, just text\n");
        plug({{"/dev/ttyUSB0", "CP2102"}});
        auto w = window();
        QVERIFY(!w->start_stop->isEnabled());
        QVERIFY(w->refusal->isVisible());
        QVERIFY2(w->refusal->text().startsWith(QStringLiteral("Firmware")), qPrintable(w->refusal->text()));
        QCOMPARE(w->image_label->text(), QStringLiteral("No image to flash"));
        QTest::qWait(700);
        QCOMPARE(QString::fromStdString(fake->invocations()), QString());
    }
};

QTEST_MAIN(LineWindowTest)
#include "line_window_test.moc"
