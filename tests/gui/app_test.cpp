// The window under the offscreen platform, with stand-in dialogs and the
// core's fake esptool and port list.
#include "app.hpp"
#include "error_box.hpp"
#include "fake_dialogs.hpp"
#include "fake_esptool_control.hpp"
#include "image_builder.hpp"
#include "partition_table_builder.hpp"
#include "played_port.hpp"
#include "report/output_sink.hpp"
#include "plan/pause.hpp"
#include "plan/ports.hpp"
#include "platform/run_context.hpp"
#include "temp_dir.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <array>
#include <future>
#include <memory>
#include <stdexcept>

using flash::test::FakeEsptoolControl;
using flash::test::ScopedSearchPath;
using flash::test::TempDir;
using flash_gui::App;
using flash_gui::test::FakeDialogs;

namespace {

// The text the log holds right after construction; every log comparison in this class starts from
// it, so a change to the window's opening text must be made here as well.
const QString INSTRUCTIONS = QStringLiteral(
    "Dorvane X macOS Flash Tool\n\n"
    "1) Click Select Firmware and choose the firmware.bin you received.\n"
    "2) Plug Dorvane X into USB (data cable)\n"
    "3) Click Start Flash\n\n");
// The banner each run writes after "Starting flash...\n\n", trailing blank line included; the run
// tests append it to the expected log.
const QString BANNER = QStringLiteral(
    "======================================\n   Dorvane X USB Flash Tool\n======================================\n\n");
// The status label before any firmware is chosen; the picker and drop tests expect it to hold
// until the next pump has drained the queue.
const QString INITIAL_STATUS = QStringLiteral("Select firmware, plug controller via USB, then click Start Flash.");
// The status label once a pick or a drop has been taken and the pump has passed it on.
const QString SELECTED_STATUS = QStringLiteral("Firmware selected. Plug controller via USB, then click Start Flash.");
// The upper bound for the QTRY waits on a whole run through the fake esptool, including the
// retries across baud rates.
constexpr int RUN_TIMEOUT_MS = 15000;

}  // namespace

// Qt Test runs init before and cleanup after every private slot, so each test gets a fresh
// temporary folder, fake esptool, search path, dialogs and window.
class AppTest : public QObject {
    Q_OBJECT

private:
    // The temporary folder that holds the firmware, the fake's files and the run's place; cleanup
    // resets it last because the other members live inside it.
    std::unique_ptr<TempDir> root;
    // Rooted in the temporary folder; its rule() calls decide what each esptool command answers in
    // the test that sets them.
    std::unique_ptr<FakeEsptoolControl> fake;
    // Puts the fake esptool first on the search path for the test's life; cleanup resets it before
    // the fake so the path is restored while the fake still exists.
    std::unique_ptr<ScopedSearchPath> search_path;
    // Shared with the App, so the test still reads the recorded calls, informative texts and
    // details after the window has used them.
    std::shared_ptr<FakeDialogs> dialogs;
    // The window under test; the real-box test replaces it with one built on QtDialogs.
    std::unique_ptr<App> app;
    // The path of firmware.bin inside the temporary folder; tests compare the log and fw_path
    // against it.
    QString fw;

    QString log_text() const { return app->txt->toPlainText(); }
    // True only when both buttons are enabled; during a run the tests check that both are
    // disabled.
    bool buttons_enabled() const { return app->btn->isEnabled() && app->btn_fw->isEnabled(); }
    // Queues the path as the picker's next answer, then calls the picker, so FakeDialogs records
    // "open" and hands the path back.
    void pick(const QString& path) {
        dialogs->picks << path;
        app->pick_firmware();
    }
    // Runs a flash that fails, up to its error box.
    void run_to_the_error_box() {
        pick(fw);
        app->start();
        // Two calls are the picker's "open" and the error box; the run ends on a worker, hence the
        // long poll.
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->calls.size(), 2, RUN_TIMEOUT_MS);
        // Exactly one details entry means exactly one error box was shown.
        QCOMPARE(dialogs->details.size(), 1);
    }

    // The tool in the test's folder, one port that the fake esptool answers
    // on, and pauses that take no time.
    void use_test_environment(App& window) const {
        window.environment.place = flash::RunContext{false, root->path(), root->path()};
        // One port with description CP2102; the successful run expects it logged as "  -
        // /dev/ttyUSB0  (CP2102)".
        window.environment.list_ports = [] { return std::vector<flash::SerialPortInfo>{{"/dev/ttyUSB0", "CP2102"}}; };
        // Pauses return at once, so retries across baud rates add no waiting to the tests.
        window.environment.pause = [](std::chrono::milliseconds) {};
    }

    // A drain that found the queue empty has ended and the next is armed.
    void let_pumps_pass() { QTest::qWait(300); }

private slots:
    void init() {
        root = std::make_unique<TempDir>();
        fake = std::make_unique<FakeEsptoolControl>(root->path());
        search_path = std::make_unique<ScopedSearchPath>(FakeEsptoolControl::search_path_with_fake());
        // fw is set before the file is written and before the App exists, so every test can pick
        // it at once.
        fw = QString::fromStdString((root->path() / "firmware.bin").string());
        flash::test::write_file(root->path() / "firmware.bin", flash::test::esp_image());
        dialogs = std::make_shared<FakeDialogs>();
        // The window takes the shared dialogs, so every picker and box call lands in the test's
        // record.
        app = std::make_unique<App>(dialogs);
        // The environment is replaced before show() and before any run can start, so no run ever
        // sees the real port list or pauses.
        use_test_environment(*app);
        // Shown so that the layout under the offscreen platform gives the widgets real geometry
        // for the layout checks.
        app->show();
    }

    void cleanup() {
        // Let a run that is still going finish before the seams go away.
        QTRY_VERIFY_WITH_TIMEOUT(!app->worker_active(), RUN_TIMEOUT_MS);
        // The window goes first, before the environment variable, search path and folder it may
        // still use are torn down.
        app.reset();
        // Only the start-failure test sets this variable; unsetting it here keeps it from reaching
        // the next test, since the process environment outlives a slot.
        qunsetenv("FAKE_ESPTOOL_FLASH");
        search_path.reset();
        fake.reset();
        root.reset();
    }

    void construction_texts_sizes_and_layout() {
        QCOMPARE(app->windowTitle(), QStringLiteral("Dorvane X Flash Tool (macOS)"));
        QCOMPARE(app->size(), QSize(860, 560));
        QCOMPARE(app->minimumSize(), QSize(740, 440));
        QCOMPARE(app->status->text(), INITIAL_STATUS);
        QCOMPARE(app->btn_fw->text(), QStringLiteral("Select Firmware"));
        QCOMPARE(app->btn->text(), QStringLiteral("Start Flash"));
        QVERIFY(buttons_enabled());
        QCOMPARE(log_text(), INSTRUCTIONS);
        QVERIFY(app->txt->isReadOnly());
        // The window accepts drops while the log and its viewport refuse them, so a file dropped
        // over the log is handled by the window rather than by the text edit.
        QVERIFY(app->acceptDrops() && !app->txt->acceptDrops() && !app->txt->viewport()->acceptDrops());
        QCOMPARE(app->txt->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(app->txt->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(app->txt->wordWrapMode(), QTextOption::WordWrap);
        // fw_path is an optional; it is empty until a pick or a drop is taken.
        QVERIFY(!app->fw_path);

        auto* top = app->findChild<QWidget*>(QStringLiteral("top_bar"));
        auto* body = app->findChild<QWidget*>(QStringLiteral("body"));
        QVERIFY(top && body);
        QCOMPARE(top->layout()->contentsMargins(), QMargins(12, 12, 12, 12));
        QCOMPARE(body->layout()->contentsMargins(), QMargins(12, 12, 12, 12));
        auto* separator = app->findChild<QFrame*>();
        // Only the frame's shape is checked; the HLine shape identifies it as the separator
        // between the top bar and the body.
        QVERIFY(separator && separator->frameShape() == QFrame::HLine);
        // Status on the left, then the two buttons 8 pixels apart, then the log below.
        QVERIFY(app->status->geometry().right() < app->btn_fw->geometry().left());
        // QRect::right() is left + width - 1, so the extra -1 turns the difference into the gap:
        // btn_fw ending at x=700 and btn starting at x=709 gives 709 - 700 - 1 = 8.
        QCOMPARE(app->btn->geometry().left() - app->btn_fw->geometry().right() - 1, 8);
        QVERIFY(top->geometry().bottom() < separator->geometry().top());
        QVERIFY(separator->geometry().bottom() < body->geometry().top());
        // bottom() is height - 1, so this holds only when the body reaches the window's lower
        // edge.
        QCOMPARE(body->geometry().bottom(), app->height() - 1);
        const int top_height = top->height();
        app->resize(1200, 900);
        // The layout settles through events after resize, hence QTRY; the top bar keeps its height
        // and only the body grows.
        QTRY_COMPARE(top->height(), top_height);
        // At a window height of 900 the log takes most of the added room.
        QVERIFY(app->txt->height() > 700);
    }

    void picker_messages_appear_at_the_next_pump_not_at_once() {
        // Waiting first lets a pump pass, so the checks right after the pick run before the next
        // drain.
        let_pumps_pass();
        pick(fw);
        // fw_path is set synchronously by the pick, while the log line and the status arrive later
        // through the queue.
        QCOMPARE(app->fw_path, std::optional<QString>(fw));
        QCOMPARE(log_text(), INSTRUCTIONS);
        QCOMPARE(app->status->text(), INITIAL_STATUS);
        // The poll waits for the pump; by then the log line must have arrived together with the
        // status.
        QTRY_COMPARE(app->status->text(), SELECTED_STATUS);
        QCOMPARE(log_text(), INSTRUCTIONS + "📄 Selected firmware: " + fw + "\n");
        // Only the picker was called: selecting a file opens no box.
        QCOMPARE(dialogs->calls, QStringList{"open"});
    }

    void cancelling_the_picker_keeps_the_earlier_choice() {
        pick(fw);
        // A null QString makes FakeDialogs return nullopt, the picker's cancel.
        dialogs->picks << QString();
        app->pick_firmware();
        let_pumps_pass();
        // The cancelled pick leaves fw_path and the log as the first pick set them, with one
        // selection line only.
        QCOMPARE(app->fw_path, std::optional<QString>(fw));
        QCOMPARE(log_text(), INSTRUCTIONS + "📄 Selected firmware: " + fw + "\n");
        QCOMPARE(dialogs->calls, (QStringList{"open", "open"}));
    }

    void queued_logs_then_done_show_in_order_before_the_box() {
        QString log_when_box_opened;
        // The hook runs while the box is "open", so it captures the log as the box sees it.
        dialogs->while_open = [&] { log_when_box_opened = log_text(); };
        // Each log message is appended with a newline: "first" gives "first\n", "" gives "\n" and
        // "third\n" gives "third\n\n".
        for (const char* line : {"first", "", "third\n"}) app->q->post({"log", line});
        app->q->post({"done", ""});
        QTRY_COMPARE(dialogs->calls.size(), 1);
        QCOMPARE(dialogs->calls, QStringList{"information [Dorvane X] ✅ Flash successful."});
        // The log already holds every queued line when the box opens, so queued messages are
        // drained in order before the done box.
        QCOMPARE(log_when_box_opened, INSTRUCTIONS + "first\n\nthird\n\n");
        QCOMPARE(app->status->text(), QStringLiteral("✅ Done."));
        QVERIFY(buttons_enabled());
    }

    void unknown_message_types_change_nothing() {
        // Message types are matched exactly: an unknown type, an empty type and "LOG" in upper
        // case are all dropped without a trace.
        app->q->post({"bogus", "text"});
        app->q->post({"", "no type"});
        app->q->post({"LOG", "wrong case"});
        let_pumps_pass();
        QCOMPARE(log_text(), INSTRUCTIONS);
        QCOMPARE(app->status->text(), INITIAL_STATUS);
        QVERIFY(buttons_enabled());
        QVERIFY(dialogs->calls.isEmpty());
    }

    // While an error box is open, the next drain does not run, even though the event loop keeps
    // spinning inside the hook.
    void error_box_holds_the_next_drain_back() {
        QString log_while_open;
        dialogs->while_open = [&] {
            app->q->post({"log", "posted while the box was open"});
            QTest::qWait(400);  // several pump periods
            log_while_open = log_text();
        };
        app->q->post({"error", "Verify failed for app0."});
        QTRY_COMPARE(dialogs->calls, QStringList{"error [Dorvane X] Verify failed for app0."});
        QTRY_COMPARE(log_text(), INSTRUCTIONS + "posted while the box was open\n");
        // The log was unchanged while the box was open, although the hook waited through several
        // pump periods; the posted line shows only after the box returns.
        QCOMPARE(log_while_open, INSTRUCTIONS);
        QCOMPARE(app->status->text(), QStringLiteral("❌ Failed."));
    }

    void start_without_an_image_warns_and_keeps_buttons_enabled() {
        // Without a firmware the warning is shown synchronously from start(), not through the
        // queue, so the check right after needs no wait.
        app->start();
        QCOMPARE(dialogs->calls, QStringList{"warning [Dorvane X] Please select the firmware.bin first."});
        QVERIFY(buttons_enabled());
        // After pumps have passed, neither the log nor the status has changed: no run was queued.
        let_pumps_pass();
        QCOMPARE(log_text(), INSTRUCTIONS);
        QCOMPARE(app->status->text(), INITIAL_STATUS);
    }

    void successful_run_logs_the_core_lines_only() {
        pick(fw);
        app->start();
        // Both buttons are disabled synchronously by start(), before any worker message arrives.
        QVERIFY(!app->btn->isEnabled() && !app->btn_fw->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->calls.size(), 2, RUN_TIMEOUT_MS);
        // Only the picker and the success box; the run's progress goes to the log, not to boxes.
        QCOMPARE(dialogs->calls, (QStringList{"open", "information [Dorvane X] ✅ Flash successful."}));
        // Everything after "Starting flash..." comes from the core as it runs against the single
        // port and the fake esptool; the window adds no lines of its own.
        QCOMPARE(log_text(),
                 INSTRUCTIONS + "📄 Selected firmware: " + fw + "\n" + "Starting flash...\n\n" + BANNER +
                     "🔎 Detected ports:\n"
                     "  - /dev/ttyUSB0  (CP2102)\n"
                     "\n🧪 Probing /dev/ttyUSB0 ...\n"
                     "✅ Found ESP device on /dev/ttyUSB0\n\n"
                     "📦 Target: Dorvane X  Version: \n"
                     "📄 Firmware: " + fw + "\n"
                     "🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=False\n"
                     "\n"
                     "🧹 Erasing otadata @ 0xE000 size 0x2000 (baud 921600) ...\n"
                     "⚡ Flashing @ 0x10000 (baud 921600) ...\n"
                     "⚡ Flashing @ 0x150000 (baud 921600) ...\n"
                     "🔍 Verifying app0 @ 0x10000 (baud 115200) ...\n"
                     "🔍 Verifying app1 @ 0x150000 (baud 115200) ...\n"
                     "\n✅ Flash successful (both slots written + verified).\n"
                     "🔌 Unplug USB, wait 5–10s, plug back in.\n\n");
        QCOMPARE(app->status->text(), QStringLiteral("✅ Done."));
        QVERIFY(buttons_enabled());
    }

    void vanished_image_fails_then_a_second_run_logs() {
        pick(fw);
        // The file is removed after the pick, so the selection stands while the run cannot find
        // the image.
        std::filesystem::remove(root->path() / "firmware.bin");
        const QString failure = INSTRUCTIONS + "📄 Selected firmware: " + fw + "\n";
        const QString run_log = "Starting flash...\n\n" + BANNER + "\n❌ Selected firmware not found: " + fw + "\n\n";
        const QString box = "error [Dorvane X] Selected firmware not found: " + fw;

        app->start();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->calls.size(), 2, RUN_TIMEOUT_MS);
        QCOMPARE(dialogs->calls, (QStringList{"open", box}));
        QCOMPARE(log_text(), failure + run_log);
        QCOMPARE(app->status->text(), QStringLiteral("❌ Failed."));
        QVERIFY(buttons_enabled());
        // The second start is issued only once the worker reports inactive.
        QTRY_VERIFY(!app->worker_active());

        app->start();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->calls.size(), 3, RUN_TIMEOUT_MS);
        QCOMPARE(dialogs->calls, (QStringList{"open", box, box}));
        // The second run writes the same lines and shows the same box, so a failed run leaves the
        // window ready for another.
        QCOMPARE(log_text(), failure + run_log + run_log);
    }

    void failure_other_than_the_fatal_stop_shows_its_diagnostic() {
        // A throwing port lister makes the run fail with an exception other than the core's own
        // stop.
        app->environment.list_ports = []() -> std::vector<flash::SerialPortInfo> {
            throw std::runtime_error("enumeration broke");
        };
        pick(fw);
        app->start();
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->calls.size(), 2, RUN_TIMEOUT_MS);
        // The box names the exception type and quotes its message.
        QCOMPARE(dialogs->calls.last(),
                 QStringLiteral("error [Dorvane X] Unexpected error (std::runtime_error): enumeration broke"));
        // The log ends at the banner: the failure comes before any port line is written.
        QCOMPARE(log_text(), INSTRUCTIONS + "📄 Selected firmware: " + fw + "\n" + "Starting flash...\n\n" + BANNER);
        QVERIFY(buttons_enabled());
    }

    // The explanation from the attempts the run's sink kept, through the
    // real runner; the cause table itself is tested in the core.
    void verify_failure_box_says_what_happened_and_quotes_esptool() {
        // The answer carries ANSI color sequences; the quote in the details shows the text without
        // them, each line indented two spaces.
        fake->rule("verify_flash * * 0x150000 2 Verifying 0x493e0 (300000) bytes at 0x00150000 in flash against "
                   "'img.bin'...\\nVerification failed (digest mismatch).\\n\\nHard resetting via RTS pin...\\n\\n"
                   "\\2\\e[1;31m\\nA fatal error occurred: Verification failed.\\e[0m\\n");
        run_to_the_error_box();
        QCOMPARE(dialogs->calls.last(), QStringLiteral("error [Dorvane X] Verify failed for app1."));
        // value(0) is the informative text of the first, and here the only, error box.
        QCOMPARE(dialogs->informative.value(0),
                 QStringLiteral("The controller's flash does not hold the firmware that was written.\n"
                                "Flash again. If it happens again, try another cable or USB port."));
        // esptool's standard output is held back unless it is told to write as
        // it goes: the quote then comes out in the order written.
        QCOMPARE(dialogs->details.value(0), QStringLiteral("esptool said (baud 115200):\n"
                                         "  Verifying 0x493e0 (300000) bytes at 0x00150000 in flash against 'img.bin'...\n"
                                         "  Verification failed (digest mismatch).\n"
                                         "\n"
                                         "  Hard resetting via RTS pin...\n"
                                         "\n"
                                         "  A fatal error occurred: Verification failed.\n"));
    }

    void write_failing_at_every_rate_lists_each_attempt() {
        // At 921600 the fake answers "No serial data received", which the attempts list turns into
        // "no answer from the controller".
        fake->rule("write_flash * 921600 0x10000 2 \\e[1;31m\\nA fatal error occurred: Failed to connect to "
                   "Espressif device: No serial data received.\\nFor troubleshooting steps visit: "
                   "https://docs.espressif.com/projects/esptool/en/latest/troubleshooting.html\\e[0m\\n");
        // Rates other than 921600 take this rule, as the attempts list for 460800, 230400 and
        // 115200 shows.
        fake->rule("write_flash * * 0x10000 2 A fatal error occurred: Timed out waiting for packet header\\n");
        run_to_the_error_box();
        QCOMPARE(dialogs->calls.last(), QStringLiteral("error [Dorvane X] Flashing failed for slot 0x10000 on all baud rates."));
        // This cause has no informative text, so the box shows only the headline and the details.
        QCOMPARE(dialogs->informative.value(0), QString());
        // The quote is from the last attempt, at 115200, and the attempts follow in the order
        // tried, from fastest to slowest.
        QCOMPARE(dialogs->details.value(0), QStringLiteral("esptool said (baud 115200):\n"
                                         "  A fatal error occurred: Timed out waiting for packet header\n"
                                         "\n"
                                         "Attempts:\n"
                                         "- baud 921600: no answer from the controller\n"
                                         "- baud 460800: Timed out waiting for packet header\n"
                                         "- baud 230400: Timed out waiting for packet header\n"
                                         "- baud 115200: Timed out waiting for packet header\n"));
    }

    void start_failure_box_explains_the_boot_loop_and_quotes_the_start_up_log() {
        flash::test::PlayedPort port;
        // The played port must be ready before its path is handed to the port list.
        QVERIFY(port.ready());
        const std::string path = port.path();
        app->environment.list_ports = [path] { return std::vector<flash::SerialPortInfo>{{path, "CP2102"}}; };
        // boot_check in version.json turns on the start-up watch that this test drives.
        flash::test::write_file(root->path() / "version.json", R"({"boot_check": true})");
        flash::test::write_file(root->path() / "firmware.bin", flash::test::described_image());
        flash::test::write_file(root->path() / "flash.bin",
                                flash::test::flash_below_apps(flash::test::partition_table(flash::test::dorvane_partitions())));
        // The fake esptool reads this file's contents; cleanup unsets the variable again.
        qputenv("FAKE_ESPTOOL_FLASH", QByteArray::fromStdString((root->path() / "flash.bin").string()));
        pick(fw);
        app->start();
        // The watch opens the port and resets the chip; then it prints.
        QTRY_VERIFY_WITH_TIMEOUT(log_text().contains(QStringLiteral("🚀 Checking that it starts")), RUN_TIMEOUT_MS);
        port.play("ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
                  "I (405) boot: Loaded app from partition at offset 0x10000\r\n"
                  "I (540) main_task: Calling app_main()\r\n"
                  "ets Jul 29 2019 12:21:46\r\n\r\nrst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n",
                  std::chrono::milliseconds(300));
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->calls.size(), 2, RUN_TIMEOUT_MS);
        // The headline names the last reset line, SW_CPU_RESET after app_main, not the first one,
        // POWERON_RESET.
        QCOMPARE(dialogs->calls.last(), QStringLiteral("error [Dorvane X] It keeps restarting: rst:0xc (SW_CPU_RESET)."));
        QCOMPARE(dialogs->informative.value(0),
                 QStringLiteral("The controller starts the firmware and restarts, again and again.\n"
                                "Flashing again will not help: send the start-up log in the details to the firmware's makers."));
        // The details turn each \r\n into \n and indent every line two spaces.
        QCOMPARE(dialogs->details.value(0),
                 QStringLiteral("The controller printed after its reset:\n  ets Jul 29 2019 12:21:46\n\n"
                                "  rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n"
                                "  I (405) boot: Loaded app from partition at offset 0x10000\n"
                                "  I (540) main_task: Calling app_main()\n"
                                "  ets Jul 29 2019 12:21:46\n\n  rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\n"));
        QVERIFY(buttons_enabled());
    }

    void no_device_box_tells_each_ports_answer() {
        app->environment.list_ports = [] {
            // The second port has an empty description.
            return std::vector<flash::SerialPortInfo>{{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyACM0", ""}};
        };
        fake->rule("flash-id /dev/ttyUSB0 * * 2 A fatal error occurred: Could not open /dev/ttyUSB0, the port is "
                   "busy or doesn't exist.\\n([Errno 16] could not open port /dev/ttyUSB0: [Errno 16] Device or "
                   "resource busy: '/dev/ttyUSB0')\\n");
        fake->rule("flash-id /dev/ttyACM0 * * 2 \\e[1;31m\\nA fatal error occurred: Failed to connect to Espressif "
                   "device: No serial data received.\\e[0m\\n");
        run_to_the_error_box();
        QCOMPARE(dialogs->calls.last(), QStringLiteral("error [Dorvane X] No ESP device found on detected ports."));
        // Each port's answer becomes its own sentence, in port order, followed by advice that
        // covers both causes.
        QCOMPARE(dialogs->informative.value(0),
                 QStringLiteral("Another program holds /dev/ttyUSB0. Nothing answered on /dev/ttyACM0.\n"
                                "Close the program that holds it (a serial monitor, an IDE, screen or another "
                                "flashing tool), then flash again. Hold the BOOT button while plugging the "
                                "controller in, then flash again. Use a data cable (not a charge-only one) and "
                                "another USB port."));
        QCOMPARE(dialogs->details.value(0),
                 QStringLiteral("Probed ports (the answer of each one's last probe):\n"
                                "- /dev/ttyUSB0: the port is busy\n"
                                "- /dev/ttyACM0: no answer from the controller\n"));
    }

    // The three parts reach Qt's real box: under the headline, what happened
    // and what to try; esptool's words behind "Show Details…", in an area of
    // at least 80 columns and 16 lines that grows with the box; and a button
    // that copies all of it.
    // The box is read and closed inside the timer and checked only after it
    // has gone: a failed check inside the callback would leave a modal box
    // open, and the test would hang instead of failing.
    void real_error_box_shows_the_cause_the_details_and_copies_them() {
        // The assignment destroys the window from init; the new window uses Qt's real boxes, so
        // FakeDialogs records nothing in this test.
        auto real = std::make_shared<flash_gui::QtDialogs>();
        app = std::make_unique<App>(real);
        // The new window needs the test environment again, since init set it only on the window
        // just destroyed.
        use_test_environment(*app);
        fake->rule("verify_flash * * 0x150000 2 Verification failed (digest mismatch).\\n"
                   "A fatal error occurred: Verification failed.\\n");
        struct Seen {
            QString kind, title, text, informative, details, report, clipboard;
            bool informative_shown = false, details_hidden_first = false, details_shown = false;
            // Index 0 is 'i', index 1 is 'M' and index 2 is '0'; glyphs that differ in width in a
            // proportional font.
            std::array<int, 3> advances{};  // "i", "M", "0"
            int line_spacing = 0, viewport_width = 0, viewport_height = 0;
            QSize before, after;
        } seen;
        bool closed = false;
        QTimer watch;
        // The box runs its own modal loop, so the timer, parented to the window, is the only code
        // that runs while the box is open.
        QObject::connect(&watch, &QTimer::timeout, app.get(), [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // No modal widget yet: keep polling.
            if (modal == nullptr) return;
            // Stopped at once, so the callback reads the box only once.
            watch.stop();
            auto* box = dynamic_cast<flash_gui::ErrorBox*>(modal);
            // Another modal widget, such as a warning, is closed and its class name recorded, so
            // the kind check fails instead of leaving the test waiting.
            if (box == nullptr) {
                seen.kind = QString::fromLatin1(modal->metaObject()->className());
                modal->close();
                closed = true;
                return;
            }
            seen.kind = QStringLiteral("ErrorBox");
            seen.title = box->windowTitle();
            seen.text = box->text_label->text();
            seen.informative = box->informative_label->text();
            seen.informative_shown = box->informative_label->isVisible();
            // The details must start out hidden, then show on the details button's click.
            seen.details_hidden_first = !box->details_view->isVisible();
            box->details_button->click();
            seen.details_shown = box->details_view->isVisible();
            seen.details = box->details_view->toPlainText();
            const QFontMetrics metrics(box->details_view->font());
            seen.advances = {metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('M')),
                             metrics.horizontalAdvance(QLatin1Char('0'))};
            seen.line_spacing = metrics.lineSpacing();
            seen.viewport_width = box->details_view->viewport()->width();
            seen.viewport_height = box->details_view->viewport()->height();
            seen.before = box->size();
            // The box is grown by 200 by 150; seen.after equal to that size shows the box can
            // grow.
            box->resize(seen.before + QSize(200, 150));
            seen.after = box->size();
            box->copy_button->click();
            seen.clipboard = QApplication::clipboard()->text();
            seen.report = box->report();
            // Accepting ends the modal loop, so the run's flow continues and the wait below can
            // end.
            box->accept();
            closed = true;
        });
        // Polling every 50 ms until a modal widget appears.
        watch.start(50);
        app->fw_path = fw;  // the real picker would wait for a user
        app->start();
        QTRY_VERIFY_WITH_TIMEOUT(closed, RUN_TIMEOUT_MS);
        QCOMPARE(seen.kind, QStringLiteral("ErrorBox"));
        QCOMPARE(seen.title, QStringLiteral("Dorvane X"));
        QCOMPARE(seen.text, QStringLiteral("Verify failed for app1."));
        const QString informative =
            QStringLiteral("The controller's flash does not hold the firmware that was written.\n"
                           "Flash again. If it happens again, try another cable or USB port.");
        QCOMPARE(seen.informative, informative);
        QVERIFY(seen.informative_shown);
        QVERIFY(seen.details_hidden_first);
        QVERIFY(seen.details_shown);
        const QString details = QStringLiteral("esptool said (baud 115200):\n  Verification failed (digest mismatch).\n"
                                               "  A fatal error occurred: Verification failed.\n");
        QCOMPARE(seen.details, details);
        // Fixed width by what it means: every character takes the same room.
        QCOMPARE(seen.advances[0], seen.advances[2]);
        QCOMPARE(seen.advances[1], seen.advances[2]);
        // With an advance of 7 pixels, for example, the viewport must be at least 560 pixels wide.
        QVERIFY(seen.viewport_width >= 80 * seen.advances[2]);
        QVERIFY(seen.viewport_height >= 16 * seen.line_spacing);
        QCOMPARE(seen.after, seen.before + QSize(200, 150));
        // The report is the headline, the informative text and the details, separated by blank
        // lines; the copy button puts exactly that on the clipboard.
        QCOMPARE(seen.report, QStringLiteral("Verify failed for app1.\n\n") + informative + "\n\n" + details);
        QCOMPARE(seen.clipboard, seen.report);
    }

    void no_ports_box_tells_about_cables() {
        app->environment.list_ports = [] { return std::vector<flash::SerialPortInfo>{}; };
        run_to_the_error_box();
        QCOMPARE(dialogs->calls.last(), QStringLiteral("error [Dorvane X] No serial ports detected. Plug Dorvane X via USB data cable."));
        QVERIFY(dialogs->informative.value(0).startsWith(QStringLiteral("The system lists no serial port.\n")));
        // With no ports there is nothing to quote, so the details are empty.
        QCOMPARE(dialogs->details.value(0), QString());
    }

    void dropped_file_is_taken_like_a_picked_one_except_during_a_run() {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(fw)});
        // Sends the enter and the drop events straight to the window and reports true only if both
        // were accepted.
        auto drop = [&] {
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(app.get(), &enter);
            QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(app.get(), &dropped);
            return enter.isAccepted() && dropped.isAccepted();
        };
        let_pumps_pass();
        QVERIFY(drop());
        // As with the picker, the log does not change until the next pump.
        QCOMPARE(log_text(), INSTRUCTIONS);
        QTRY_COMPARE(app->status->text(), SELECTED_STATUS);
        QCOMPARE(log_text(), INSTRUCTIONS + "📄 Selected firmware: " + fw + "\n");
        QCOMPARE(app->fw_path, std::optional<QString>(fw));

        // Hold the run inside port discovery while a second file is dropped.
        std::promise<void> release;
        // The shared_future can be copied into the lister's lambda, while the promise stays with
        // the test to release it.
        auto released = release.get_future().share();
        // The worker blocks inside port discovery until the test releases it, so the second drop
        // lands mid-run.
        app->environment.list_ports = [released] {
            released.wait();
            return std::vector<flash::SerialPortInfo>{};
        };
        app->start();
        QTRY_COMPARE(app->status->text(), QStringLiteral("Flashing... do not unplug USB."));
        QTRY_COMPARE(log_text(), INSTRUCTIONS + "📄 Selected firmware: " + fw + "\n" + "Starting flash...\n\n" + BANNER);
        QVERIFY(!app->btn->isEnabled() && !app->btn_fw->isEnabled());
        mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/elsewhere/other.bin"))});
        // During a run both events are refused, and fw_path keeps the first file.
        QVERIFY(!drop());
        // Released, the lister returns no ports, so the run ends with the no-ports error.
        release.set_value();
        // One call only: drops open no picker, so the run's error box is the first and only
        // dialog.
        QTRY_COMPARE_WITH_TIMEOUT(dialogs->calls.size(), 1, RUN_TIMEOUT_MS);
        QCOMPARE(app->fw_path, std::optional<QString>(fw));
        QVERIFY(dialogs->calls.first().startsWith("error [Dorvane X] No serial ports detected."));
    }
};

// QTEST_MAIN creates the QApplication and runs the slots; the moc include follows because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(AppTest)
#include "app_test.moc"
