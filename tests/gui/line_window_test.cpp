// The production line's window under the offscreen platform, driving the
// same engine as dorvane-flash-line against the fake esptool and a fake
// port list.
#include "device_tile.hpp"
#include "fake_esptool_control.hpp"
#include "line_window.hpp"
#include "plan/ports.hpp"
#include "temp_dir.hpp"

#include "central/central_store.hpp"
#include "image_builder.hpp"
#include "platform/digest.hpp"
#include "partition_table_builder.hpp"
#include "platform/utc_time.hpp"
#include "postgres_server.hpp"
#include "tcp_relay.hpp"
#include "record/record_store.hpp"

#include <QApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <memory>
#include <mutex>

using flash::test::FakeEsptoolControl;
using flash::test::ScopedSearchPath;
using flash::test::TempDir;
using flash_gui::LineWindow;

namespace {

constexpr int RUN_TIMEOUT_MS = 20000;

// Another program holding the record: in WAL mode only an exclusive locking
// mode keeps its readers out too, each waiting up to the record's busy timeout.
class RecordHolder {
public:
    explicit RecordHolder(const std::filesystem::path& record) {
        if (sqlite3_open(record.c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            error_ = sqlite3_errmsg(db_);
        }
    }
    ~RecordHolder() { release(); }
    RecordHolder(const RecordHolder&) = delete;
    RecordHolder& operator=(const RecordHolder&) = delete;
    const std::string& error() const { return error_; }
    void release() {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
    std::string error_;
};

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
    bool open_succeeds = true;
    std::optional<QString> picked;
    std::atomic<bool> ports_fail{false};

    void plug(std::vector<flash::SerialPortInfo> now) {
        const std::lock_guard lock(ports_mutex);
        ports = std::move(now);
    }
    flash_line::LineOptions options() {
        flash_line::LineOptions options;
        options.environment.list_ports = [this] {
            if (ports_fail) throw std::runtime_error("serial port enumeration failed (code -1)");
            const std::lock_guard lock(ports_mutex);
            return ports;
        };
        options.image = (root->path() / "fw.bin").string();
        options.log_dir = (root->path() / "logs").string();
        options.boot_check = false;
        options.job_program = LINE_WITH_FAKE_PORTS;
        return options;
    }
    std::unique_ptr<LineWindow> window() {
        LineWindow::Hooks hooks;
        hooks.sound = [this](bool success) { sounds << (success ? QStringLiteral("success") : QStringLiteral("failure")); };
        hooks.open_log = [this](const QString& path) {
            opened << path;
            return open_succeeds;
        };
        hooks.pick_image = [this](QWidget*) { return picked; };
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

    // The start check on, and a serial per controller from two rows; the
    // controller answers with one MAC. FAKE_ESPTOOL_FLASH is set: the
    // test unsets it.
    flash_line::LineOptions with_two_serials() {
        flash::test::write_file(root->path() / "flash.bin",
                                flash::test::flash_below_apps(flash::test::partition_table(flash::test::dorvane_partitions())));
        qputenv("FAKE_ESPTOOL_FLASH", QByteArray::fromStdString((root->path() / "flash.bin").string()));
        flash::test::write_file(root->path() / "template.csv", "key,type,encoding,value\nf,namespace,,\nserial,data,string,\n");
        flash::test::write_file(root->path() / "values.csv", "serial\nSN-1\nSN-2\n");
        fake->rule("dump-mem * * * 0", "Connected to ESP32 on x:\nMAC:                24:0a:c4:12:34:56\n");
        auto with_data = options();
        with_data.boot_check = true;
        flash_line::DeviceDataOptions data;
        data.template_path = (root->path() / "template.csv").string();
        data.values_path = (root->path() / "values.csv").string();
        with_data.device_data = data;
        return with_data;
    }

private slots:
    void init() {
        root = std::make_unique<TempDir>();
        fake = std::make_unique<FakeEsptoolControl>(root->path());
        search_path = std::make_unique<ScopedSearchPath>(FakeEsptoolControl::search_path_with_fake());
        flash::test::write_file(root->path() / "fw.bin", flash::test::esp_image());
        flash::test::write_file(root->path() / "ports", "");
        qputenv("DORVANE_TEST_PORTS_FILE", QByteArray::fromStdString((root->path() / "ports").string()));
        plug({});
        sounds.clear();
        opened.clear();
        open_succeeds = true;
        picked.reset();
        ports_fail = false;
    }

    void cleanup() {
        qunsetenv("DORVANE_TEST_PORTS_FILE");
        search_path.reset();
        fake.reset();
        root.reset();
    }

    void four_controllers_end_in_their_own_colours_and_counts() {
        fake->rule("dump-mem /dev/ttyS0 * * 2");  // silent (the first matching rule wins)
        fake->rule("dump-mem * * * 0", "Connected to ESP32 on x:\nMAC:                24:0a:c4:12:34:56\n");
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
                                  QStringLiteral("Flashed 2 · Failed 1 · Refused 0 · Interrupted 0 · In progress 0 · "
                                                 "Today: 2 flashed, 1 failed, 0 refused, 0 interrupted"),
                                  RUN_TIMEOUT_MS);
        sounds.sort();
        QCOMPARE(sounds, (QStringList{"failure", "success", "success"}));
        // A failure's log opens from its tile.
        QTest::mouseDClick(w->tiles.at("/dev/ttyUSB1"), Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        QVERIFY(opened.at(0).endsWith(QStringLiteral("-_dev_ttyUSB1.log")));
        QVERIFY2(QFileInfo(opened.at(0)).isAbsolute(), qPrintable(opened.at(0)));
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->start_stop->text(), QStringLiteral("Start station"), RUN_TIMEOUT_MS);
    }

    // Refused (nothing was written) is not failed: a colour of its own, and
    // the whole cause in the tile's width, its deciding end included.
    void a_refused_controller_has_a_colour_of_its_own_and_all_of_its_cause() {
        fake->rule("dump-mem /dev/ttyUSB1 * * 0",
                   "Connected to ESP32-C3 on x:\nChip type:          ESP32-C3 (QFN32) (revision v0.4)\n");
        fake->rule("write_flash /dev/ttyUSB2 * 0xE000 nohash-0x150000");
        plug({{"/dev/ttyUSB1", "CP2102"}, {"/dev/ttyUSB2", "CP2102"}});
        auto w = window();
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(all_finished(*w, 2), RUN_TIMEOUT_MS);
        const QString cause = QStringLiteral(
            "Firmware is built for ESP32, but the device on /dev/ttyUSB1 is an ESP32-C3. Nothing was written. The firmware "
            "is built for another chip than the controller's. Nothing was written.");
        flash_gui::DeviceTile* refused = w->tiles.at("/dev/ttyUSB1");
        QCOMPARE(refused->colour(), QStringLiteral("#cfdcf3"));
        QCOMPARE(w->tiles.at("/dev/ttyUSB2")->colour(), QStringLiteral("#f6c6c6"));
        QCOMPARE(refused->text(), QStringLiteral("/dev/ttyUSB1\n") + cause);
        QLabel* shown = nullptr;
        for (QLabel* label : refused->findChildren<QLabel*>()) {
            if (label->text() == cause) shown = label;
        }
        QVERIFY2(shown, "no line of the tile holds the whole cause");
        QVERIFY(shown->wordWrap());
        // Within the tile's width, and as tall as its lines need: nothing cut off.
        QTRY_VERIFY_WITH_TIMEOUT(shown->isVisible() && shown->width() <= refused->contentsRect().width() &&
                                     shown->height() >= shown->heightForWidth(shown->width()),
                                 RUN_TIMEOUT_MS);
        w->stop_station();
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), RUN_TIMEOUT_MS);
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
        QTRY_VERIFY_WITH_TIMEOUT(
            w->counters->text().startsWith(QStringLiteral("Flashed 2 · Failed 0 · Refused 0 · Interrupted 0 · In progress 0")),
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

    // The station's own words reach the window: a port list it cannot read
    // (once), its summary; and a log that cannot be opened is said.
    void the_stations_words_and_a_log_that_cannot_open_are_shown() {
        auto relative = options();
        relative.log_dir = "logs";  // a relative folder, as the default one is
        const auto here = std::filesystem::current_path();
        std::filesystem::current_path(root->path());
        LineWindow::Hooks hooks;
        hooks.open_log = [this](const QString& path) {
            opened << path;
            return open_succeeds;
        };
        auto w = std::make_unique<LineWindow>(relative, hooks);
        w->show();
        ports_fail = true;
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w->messages->isVisible(), RUN_TIMEOUT_MS);
        QTest::qWait(1200);  // listed again and again: said once
        QCOMPARE(w->messages->toPlainText(),
                 QStringLiteral("Cannot list the serial ports: serial port enumeration failed (code -1)"));
        ports_fail = false;
        fake->rule("write_flash * * 0xE000 nohash-0x10000");
        plug({{"/dev/ttyUSB0", "CP2102"}});
        QTRY_VERIFY_WITH_TIMEOUT(all_finished(*w, 1), RUN_TIMEOUT_MS);
        open_succeeds = false;
        QTest::mouseDClick(w->tiles.at("/dev/ttyUSB0"), Qt::LeftButton);
        QCOMPARE(opened.size(), 1);
        QVERIFY2(opened.at(0).startsWith(QString::fromStdString((root->path() / "logs").string() + "/")),
                 qPrintable(opened.at(0)));
        std::filesystem::remove(opened.at(0).toStdString());
        QTest::mouseDClick(w->tiles.at("/dev/ttyUSB0"), Qt::LeftButton);
        QCOMPARE(opened.size(), 1);  // nothing to hand the desktop
        w->stop_station();
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), RUN_TIMEOUT_MS);
        const QString log = opened.at(0);
        QCOMPARE(w->messages->toPlainText(),
                 QStringLiteral("Cannot list the serial ports: serial port enumeration failed (code -1)\n"
                                "The serial ports can be listed again.\n"
                                "No program of the desktop opened the log %1.\n"
                                "The log %1 is not there (moved or removed).\n"
                                "Summary: 0 flashed, 1 failed, 0 refused, 0 interrupted.\n"
                                "❌ /dev/ttyUSB0: Verify failed for app0.\n"
                                "   log: logs/%2")
                     .arg(log, QFileInfo(log).fileName()));
        std::filesystem::current_path(here);
    }

    // The counters are the record's: flashed, failed, refused, interrupted;
    // "Today" is the local day, not the UTC one.
    void the_counters_agree_with_the_record_for_the_local_day() {
        const QByteArray old_tz = qgetenv("TZ");
        qputenv("TZ", "XYZ-14");  // UTC+14: the local day starts at 10:00 UTC
        tzset();
        std::time_t now = std::time(nullptr);
        std::tm midnight{};
        localtime_r(&now, &midnight);
        midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
        const auto local_midnight = std::chrono::system_clock::from_time_t(std::mktime(&midnight));
        {
            std::filesystem::create_directories(root->path() / "logs");
            flash::RecordStore made((root->path() / "logs" / "record.sqlite3").string(), /*create=*/true);
            QVERIFY2(made.usable(), made.error().c_str());
            for (const auto& [at, outcome] : {std::pair{local_midnight - std::chrono::minutes(1), "flashed"},
                                              std::pair{local_midnight + std::chrono::minutes(1), "interrupted"}}) {
                flash::RecordRow row;
                row.started_at = row.ended_at = flash::utc_text(at, "%Y-%m-%dT%H:%M:%SZ");
                row.outcome = outcome;
                QCOMPARE(QString::fromStdString(made.add(row)), QString());
            }
        }
        fake->rule("dump-mem /dev/ttyUSB1 * * 0", "Connected to ESP32-C3 on x:\nChip type:          ESP32-C3 (QFN32) (revision v0.4)\n");
        plug({{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"}});
        auto w = window();
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(all_finished(*w, 2), RUN_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(w->counters->text(),
                                  QStringLiteral("Flashed 1 · Failed 0 · Refused 1 · Interrupted 0 · In progress 0 · "
                                                 "Today: 1 flashed, 0 failed, 1 refused, 1 interrupted"),
                                  RUN_TIMEOUT_MS);
        w->stop_station();
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), RUN_TIMEOUT_MS);
        if (old_tz.isNull()) {
            qunsetenv("TZ");
        } else {
            qputenv("TZ", old_tz);
        }
        tzset();
    }

    // Started without an image (from its desktop entry): "Select Firmware"
    // or a dropped file gives it one while the station is stopped; texts of
    // the image show as plain text.
    // The template and the values file are picked, checked as the line
    // program checks them, and named in the header with the rows left.
    void device_data_is_picked_checked_and_named_with_the_rows_left() {
        auto checked = options();
        checked.boot_check = true;
        const auto file = [&](const char* name, const std::string& text) {
            flash::test::write_file(root->path() / name, text);
            return QString::fromStdString((root->path() / name).string());
        };
        const QString template_csv = file("template.csv", "key,type,encoding,value\nf,namespace,,\nserial,data,string,\n");
        const QString values = file("values.csv", "serial\nSN-1\nSN-2\nSN-3\n");
        const QString doubled = file("doubled.csv", "serial\nSN-1\nSN-1\n");
        QStringList picks;
        LineWindow::Hooks hooks;
        hooks.pick_csv = [&](QWidget*, const QString&) -> std::optional<QString> {
            if (picks.isEmpty()) return std::nullopt;
            return picks.takeFirst();
        };
        auto w = std::make_unique<LineWindow>(checked, hooks);
        w->show();
        QVERIFY(!w->device_data_label->isVisible());
        picks = {template_csv, values};
        QTest::mouseClick(w->select_device_data, Qt::LeftButton);
        QCOMPARE(w->device_data_label->text(), QStringLiteral("Device data: nvs from ") + template_csv +
                                                   QStringLiteral(", values from ") + values +
                                                   QStringLiteral(" (3 of 3 rows left)"));
        QVERIFY(w->start_stop->isEnabled());
        picks = {template_csv, doubled};
        QTest::mouseClick(w->select_device_data, Qt::LeftButton);
        QCOMPARE(w->device_data_label->text(), QStringLiteral("Device data refused: ") + doubled +
                                                   QStringLiteral(": line 3: serial SN-1 stands in an earlier row too"));
        QVERIFY(!w->start_stop->isEnabled());
        picks = {template_csv};  // no values file: the template's values for every controller
        QTest::mouseClick(w->select_device_data, Qt::LeftButton);
        QCOMPARE(w->device_data_label->text(), QStringLiteral("Device data: nvs from ") + template_csv);
        QVERIFY(w->start_stop->isEnabled());
    }

    // A build folder dropped on the window is the product's whole flash set:
    // the header names it by its files and their digest.
    void a_dropped_build_folder_is_a_whole_flash_set() {
        auto none = options();
        none.image = (root->path() / "missing.bin").string();
        auto w = std::make_unique<LineWindow>(none, LineWindow::Hooks{});
        w->show();
        const std::filesystem::path build = std::filesystem::path(TEST_FIXTURES) / "flash-sets" / "esp32";
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(build.string()))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &enter);
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &dropped);
        std::string files;
        for (const char* file : {"bootloader/bootloader.bin", "partition_table/partition-table.bin", "ota_data_initial.bin",
                                 "dorvane-x.bin"}) {
            files += flash::test::read_file(build / file);
        }
        QVERIFY2(!w->refusal->isVisible(), qPrintable(w->refusal->text()));
        QCOMPARE(w->image_label->text(),
                 QStringLiteral("esp32 — dorvane-x 2.4.1 — flash set of 4 files for ESP32 — SHA-256 ") +
                     QString::fromStdString(flash::hex_digits(flash::sha256(files)).substr(0, 12)));
        QVERIFY(w->start_stop->isEnabled());
        QVERIFY(!w->refusal->isVisible());
    }

    // A controller with device data shows the serial it holds, for its
    // label; flashed again, the same one, said to be its own again.
    void a_tile_names_the_serial_its_controller_holds() {
        const flash_line::LineOptions with_data = with_two_serials();
        auto w = std::make_unique<LineWindow>(with_data, LineWindow::Hooks{});
        w->show();
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        for (const QString& serial : {QStringLiteral("Serial SN-1"), QStringLiteral("Serial SN-1 again")}) {
            plug({{"/dev/ttyUSB0", "CP2102"}});
            QTRY_VERIFY_WITH_TIMEOUT(all_finished(*w, 1), RUN_TIMEOUT_MS);
            QCOMPARE(w->tiles.at("/dev/ttyUSB0")->text(),
                     QStringLiteral("/dev/ttyUSB0\nMAC 24:0a:c4:12:34:56\n") + serial + QStringLiteral("\nFlashed"));
            plug({});
            QTRY_VERIFY_WITH_TIMEOUT(w->tiles.empty(), RUN_TIMEOUT_MS);
        }
        w->stop_station();
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), RUN_TIMEOUT_MS);
        qunsetenv("FAKE_ESPTOOL_FLASH");
    }

    // After a run the rows left are counted again on a thread of their own,
    // the record perhaps held by another program meanwhile: Start waits for
    // their answer, and an answer for files picked before is never shown.
    void the_rows_left_are_counted_again_off_the_windows_thread_data() {
        QTest::addColumn<bool>("picked_meanwhile");
        QTest::newRow("answered") << false;
        QTest::newRow("other files picked meanwhile") << true;
    }
    void the_rows_left_are_counted_again_off_the_windows_thread() {
        QFETCH(bool, picked_meanwhile);
        const flash_line::LineOptions with_data = with_two_serials();
        const flash_line::DeviceDataOptions& data = *with_data.device_data;
        const QString named = QStringLiteral("Device data: nvs from ") + QString::fromStdString(data.template_path) +
                              QStringLiteral(", values from ") + QString::fromStdString(data.values_path);
        auto w = std::make_unique<LineWindow>(with_data, LineWindow::Hooks{});
        w->show();
        QCOMPARE(w->device_data_label->text(), named + QStringLiteral(" (2 of 2 rows left)"));
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        plug({{"/dev/ttyUSB0", "CP2102"}});
        QTRY_VERIFY_WITH_TIMEOUT(all_finished(*w, 1), RUN_TIMEOUT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(w->device_data_label->text(), named + QStringLiteral(" (1 of 2 rows left)"), RUN_TIMEOUT_MS);
        plug({});
        QTRY_VERIFY_WITH_TIMEOUT(w->tiles.empty(), RUN_TIMEOUT_MS);

        RecordHolder holder(root->path() / "logs" / "record.sqlite3");
        QVERIFY2(holder.error().empty(), holder.error().c_str());
        w->stop_station();
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), RUN_TIMEOUT_MS);
        QCOMPARE(w->start_stop->text(), QStringLiteral("Start station"));
        QTest::qWait(300);  // the window's thread goes on while the record is held
        QVERIFY(!w->start_stop->isEnabled());
        QCOMPARE(w->device_data_label->text(), named + QStringLiteral(" (1 of 2 rows left)"));
        if (picked_meanwhile) {
            // No values file: nothing of the record to read.
            w->choose_device_data(QString::fromStdString(data.template_path), QString());
            QCOMPARE(w->device_data_label->text(), QStringLiteral("Device data: nvs from ") +
                                                       QString::fromStdString(data.template_path));
            QVERIFY(w->start_stop->isEnabled());
        }
        holder.release();
        if (picked_meanwhile) {
            QTest::qWait(1000);  // time enough for the late answer
            QCOMPARE(w->device_data_label->text(), QStringLiteral("Device data: nvs from ") +
                                                       QString::fromStdString(data.template_path));
            QVERIFY(w->start_stop->isEnabled());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(w->start_stop->isEnabled(), RUN_TIMEOUT_MS);
            QCOMPARE(w->device_data_label->text(), named + QStringLiteral(" (1 of 2 rows left)"));
        }
        qunsetenv("FAKE_ESPTOOL_FLASH");
    }

    void an_image_is_chosen_while_the_station_is_stopped() {
        auto none = options();
        none.image = (root->path() / "missing.bin").string();
        LineWindow::Hooks hooks;
        hooks.pick_image = [this](QWidget*) { return picked; };
        auto w = std::make_unique<LineWindow>(none, hooks);
        w->show();
        QVERIFY(!w->start_stop->isEnabled());
        QVERIFY(w->select_image->isEnabled());
        picked = QString::fromStdString((root->path() / "fw.bin").string());
        QTest::mouseClick(w->select_image, Qt::LeftButton);
        QVERIFY(w->start_stop->isEnabled());
        QVERIFY(!w->refusal->isVisible());

        flash::test::write_file(root->path() / "html.bin", flash::test::described_image("<h1>BIG</h1>", "<b>2</b>"));
        QMimeData mime;
        const auto drop = [&](const std::filesystem::path& file) {
            mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(w.get(), &enter);
            QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(w.get(), &dropped);
        };
        drop(root->path() / "html.bin");
        QVERIFY2(w->image_label->text().startsWith(QStringLiteral("html.bin — <h1>BIG</h1> <b>2</b> — ")),
                 qPrintable(w->image_label->text()));
        QCOMPARE(w->image_label->textFormat(), Qt::PlainText);

        // Running: neither the picker nor a drop changes it.
        QTest::mouseClick(w->start_stop, Qt::LeftButton);
        QVERIFY(!w->select_image->isEnabled());
        drop(root->path() / "fw.bin");
        QVERIFY(w->image_label->text().startsWith(QStringLiteral("html.bin")));
        w->stop_station();
        QTRY_VERIFY_WITH_TIMEOUT(!w->running(), RUN_TIMEOUT_MS);
        QVERIFY(w->select_image->isEnabled());
    }

    // The central record as a state: reachable; unreachable since when and
    // why (a server silent mid-insert), with the runs waiting kept current;
    // reachable again. Its password (a '?' in a URI, which libpq takes as it
    // stands) is nowhere in the window.
    void the_central_record_is_a_state_and_its_password_is_never_shown() {
        flash::test::PostgresServer server;
        QVERIFY2(server.error().empty(), server.error().c_str());
        {
            const flash::CentralStore made(server.url());
            QVERIFY2(made.usable(), made.error().c_str());
        }
        QCOMPARE(server.sql("CREATE ROLE line LOGIN PASSWORD 'S3cr?T4711'; GRANT SELECT ON dorvane_meta TO line; "
                            "GRANT SELECT, INSERT ON flash_runs TO line; GRANT SELECT, INSERT, UPDATE ON device_values TO line"),
                 std::string());
        flash::test::TcpRelay relay(server.socket_path());
        const QString shown = QStringLiteral("postgresql://line@127.0.0.1:%1/postgres?sslmode=disable").arg(relay.port());
        auto with_central = options();
        with_central.central = "postgresql://line:S3cr?T4711@127.0.0.1:" + std::to_string(relay.port()) + "/postgres?sslmode=disable";
        LineWindow w(with_central, LineWindow::Hooks{});
        w.show();
        QCOMPARE(w.central_label->text(), QStringLiteral("Central record: ") + shown);
        std::vector<QString> seen;
        const auto everything = [&] {
            QString text;
            for (const QLabel* label : w.findChildren<QLabel*>()) text += label->text() + "\n";
            for (const QPlainTextEdit* box : w.findChildren<QPlainTextEdit*>()) text += box->toPlainText() + "\n";
            for (const auto& [port, tile] : w.tiles) text += tile->text() + "\n";
            seen.push_back(text);
            return text;
        };
        w.start_station();
        plug({{"/dev/ttyUSB0", "CP2102"}});
        QTRY_COMPARE_WITH_TIMEOUT(w.central_label->text(), QStringLiteral("Central record: ") + shown + ", reachable", RUN_TIMEOUT_MS);
        everything();
        relay.stall_on("INSERT INTO flash_runs");
        plug({{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"}});
        QTRY_VERIFY_WITH_TIMEOUT(w.central_label->text().endsWith(": " + shown +
                                                                  ": cannot add the runs: no answer within 5 s; 1 runs waiting"),
                                 RUN_TIMEOUT_MS);
        QVERIFY2(w.central_label->text().startsWith(QStringLiteral("Central record unreachable since ")),
                 qPrintable(w.central_label->text()));
        everything();
        plug({{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"}, {"/dev/ttyUSB2", "CP2102"}});
        QTRY_VERIFY_WITH_TIMEOUT(w.central_label->text().endsWith(QStringLiteral("; 2 runs waiting")), RUN_TIMEOUT_MS);
        everything();
        relay.resume();
        QTRY_COMPARE_WITH_TIMEOUT(w.central_label->text(), QStringLiteral("Central record: ") + shown + ", reachable", RUN_TIMEOUT_MS);
        w.stop_station();
        QTRY_VERIFY_WITH_TIMEOUT(!w.running(), RUN_TIMEOUT_MS);
        everything();
        for (const QString& text : seen) {
            for (const char* piece : {"S3cr?T4711", "S3cr", "T4711"}) QVERIFY2(!text.contains(QLatin1String(piece)), qPrintable(text));
        }
        QCOMPARE(server.sql("SELECT count(*) FROM flash_runs"), std::string("3"));
    }

    // Closed while its station waits on a server gone silent: the window
    // goes once the station has ended, and its own thread never waits.
    void closing_never_waits_on_the_central_record() {
        flash::test::PostgresServer server;
        QVERIFY2(server.error().empty(), server.error().c_str());
        flash::test::TcpRelay relay(server.socket_path());
        auto with_central = options();
        with_central.central = "postgresql://postgres@127.0.0.1:" + std::to_string(relay.port()) + "/postgres?sslmode=disable";
        LineWindow w(with_central, LineWindow::Hooks{});
        w.show();
        w.start_station();
        relay.stall_on("INSERT INTO flash_runs");
        plug({{"/dev/ttyUSB0", "CP2102"}});
        QTRY_VERIFY_WITH_TIMEOUT(relay.stalled(), RUN_TIMEOUT_MS);
        w.close();
        QVERIFY(w.running());  // not waited for
        QCOMPARE(w.start_stop->text(), QStringLiteral("Stopping…"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 3000);
        QVERIFY(!w.running());
    }
};

QTEST_MAIN(LineWindowTest)
#include "line_window_test.moc"
