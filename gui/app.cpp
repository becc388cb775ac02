/*
 * A Qt window for flashing firmware. The image comes from the picker or from a drop, both through
 * choose_firmware. start then disables both buttons and hands the path, the shared queue and a
 * shared worker counter to a detached thread. That thread reaches the window only by posting
 * messages to q. drain takes them on the UI thread, as the timed pump fires and whenever a post
 * wakes it. handle routes each message by type, and a "done" or "error" message turns the buttons
 * back on. Whether a run is active is read from the buttons alone.
 */
#include "app.hpp"

#include "dropped_file.hpp"

#include "background_run.hpp"
#include "report/shown_text.hpp"


#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <thread>

namespace flash_gui {

namespace {

// The first drain comes 100 ms after construction, and after that one every 120 ms.
constexpr int FIRST_PUMP_MS = 100;
constexpr int PUMP_PERIOD_MS = 120;
const QString BOX_TITLE = QStringLiteral("Dorvane X");

}  // namespace

App::App(std::shared_ptr<Dialogs> dialogs, QWidget* parent) : QWidget(parent), dialogs_(std::move(dialogs)) {
    setWindowTitle(QStringLiteral("Dorvane X Flash Tool (macOS)"));
    resize(860, 560);
    setMinimumSize(740, 440);
    setAcceptDrops(true);

    auto* top = new QWidget(this);
    top->setObjectName(QStringLiteral("top_bar"));
    top->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* top_layout = new QHBoxLayout(top);
    top_layout->setContentsMargins(12, 12, 12, 12);
    status = new QLabel(QStringLiteral("Select firmware, plug controller via USB, then click Start Flash."), top);
    top_layout->addWidget(status, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    btn_fw = new QPushButton(QStringLiteral("Select Firmware"), top);
    btn = new QPushButton(QStringLiteral("Start Flash"), top);
    buttons->addWidget(btn_fw);
    buttons->addSpacing(8);
    buttons->addWidget(btn);
    top_layout->addLayout(buttons);

    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);

    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("body"));
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(12, 12, 12, 12);
    txt = new QPlainTextEdit(body);
    txt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    txt->setWordWrapMode(QTextOption::WordWrap);
    txt->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txt->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_layout->addWidget(txt);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(top);
    layout->addWidget(separator);
    layout->addWidget(body, 1);

    txt->insertPlainText(QStringLiteral("Dorvane X macOS Flash Tool\n\n"));
    txt->insertPlainText(QStringLiteral("1) Click Select Firmware and choose the firmware.bin you received.\n"));
    txt->insertPlainText(QStringLiteral("2) Plug Dorvane X into USB (data cable)\n"));
    txt->insertPlainText(QStringLiteral("3) Click Start Flash\n\n"));
    make_log_read_only();

    connect(btn_fw, &QPushButton::clicked, this, &App::pick_firmware);
    connect(btn, &QPushButton::clicked, this, &App::start);
    // pump reschedules itself, so this one call keeps the queue drained for the window's whole
    // life. Because the timer is tied to this, a pending call does not fire once the window has
    // been destroyed.
    QTimer::singleShot(FIRST_PUMP_MS, this, &App::pump);
    // A post also wakes a drain at once, from whichever thread posts: the
    // line is on screen without waiting for the pump's next period.
    q->set_wake([this] { QMetaObject::invokeMethod(this, &App::drain, Qt::QueuedConnection); });
}

App::~App() {
    // A worker may still post after the window has gone.
    q->set_wake(nullptr);
}

// Moves to the end first, so a click elsewhere in the log cannot make the line land in the middle
// of the text.
void App::log(const QString& s) {
    txt->setReadOnly(false);
    txt->moveCursor(QTextCursor::End);
    txt->insertPlainText(s + QLatin1Char('\n'));
    txt->ensureCursorVisible();
    make_log_read_only();
}

void App::make_log_read_only() {
    txt->setReadOnly(true);
    // Drops belong to the window, which takes a dropped image like a picked
    // one; the view would otherwise take them as text.
    txt->setAcceptDrops(false);
    txt->viewport()->setAcceptDrops(false);
}

void App::pump() {
    drain();
    QTimer::singleShot(PUMP_PERIOD_MS, this, &App::pump);
}

void App::drain() {
    // A modal box opened here runs a nested event loop, in which a wake or
    // the pump may come again: drains never overlap, and what came in
    // meanwhile is taken once the box has closed.
    if (draining_) return;
    draining_ = true;
    while (auto message = q->try_take()) handle(*message);
    draining_ = false;
}

// A message of any other type is dropped. "done" and "error" end a run: they turn the buttons back
// on before the modal box opens, and that box is where drain's nested loop can run.
void App::handle(const UiMessage& message) {
    const QString text = QString::fromStdString(message.text);
    if (message.type == "log") {
        log(text);
    } else if (message.type == "status") {
        status->setText(text);
    } else if (message.type == "done") {
        set_buttons_enabled(true);
        status->setText(QStringLiteral("✅ Done."));
        dialogs_->information(this, BOX_TITLE, QStringLiteral("✅ Flash successful."));
    } else if (message.type == "error") {
        set_buttons_enabled(true);
        status->setText(QStringLiteral("❌ Failed."));
        dialogs_->error(this, BOX_TITLE, text, QString::fromStdString(message.informative),
                        QString::fromStdString(message.details));
    }
}

void App::pick_firmware() {
    if (auto path = dialogs_->open_firmware(this)) choose_firmware(*path);
}

// Posts the notice rather than writing it to the widgets directly, so a choice reaches the log the
// same way a run's output does.
void App::choose_firmware(const QString& path) {
    fw_path = path;
    q->post({"log", "📄 Selected firmware: " + flash::shown_text(path.toStdString())});
    q->post({"status", "Firmware selected. Plug controller via USB, then click Start Flash."});
}

// A missing or empty path only brings a warning, and no thread is started.
void App::start() {
    if (!fw_path || fw_path->isEmpty()) {
        dialogs_->warning(this, BOX_TITLE, QStringLiteral("Please select the firmware.bin first."));
        return;
    }
    // Disabling the buttons is what marks a run as active for run_active and for the drag and drop
    // handlers, until handle sees "done" or "error".
    btn->setEnabled(false);
    btn_fw->setEnabled(false);
    q->post({"status", "Flashing... do not unplug USB."});
    q->post({"log", "Starting flash...\n"});

    // The counter goes up on the UI thread before the thread exists, so worker_active is true at
    // once. The worker lowers it again when it finishes.
    ++*active_workers_;
    // Detached: closing the window ends the program without waiting for it.
    std::thread(worker, q, active_workers_, fw_path->toStdString(), environment).detach();
}

bool App::run_active() const { return !btn->isEnabled(); }

void App::set_buttons_enabled(bool enabled) {
    btn->setEnabled(enabled);
    btn_fw->setEnabled(enabled);
}

// While a run is active, drags are refused and drops are ignored, so the firmware path cannot
// change under a run.
void App::dragEnterEvent(QDragEnterEvent* event) { accept_file_drag(event, !run_active()); }

void App::dropEvent(QDropEvent* event) {
    if (const auto path = take_dropped_file(event, !run_active())) choose_firmware(*path);
}

}  // namespace flash_gui
