/*
 * Runs a station from one window. It checks the chosen image and device data, enables Start only
 * when both pass, and then runs the station engine on a thread of its own with a LineFrontEnd that
 * posts to the queue. Messages are drained on the window's thread, prompted both by the queue's
 * wake and by a periodic pump. Each message updates a tile per port, the session counters or the
 * central record's state, or ends the station. Today's counts and the rows left in the device data
 * are read on reader threads, and their answers come back as queued calls. Image and data choices
 * are refused while the station runs.
 */
#include "line_window.hpp"

#include "day_counts_reader.hpp"
#include "device_tile.hpp"
#include "dropped_file.hpp"

#include "station_engine.hpp"
#include "station_image.hpp"
#include "device_data.hpp"

#include "central/central_url.hpp"
#include "platform/digest.hpp"
#include "platform/interruption.hpp"
#include "platform/utc_time.hpp"
#include "record/record_time.hpp"
#include "report/shown_text.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>

namespace flash_gui {

using flash_line::DeviceView;

namespace {

// The pump drains the queue every 120 ms as well as on each wake; the ticker moves the elapsed
// times on every 500 ms.
constexpr int PUMP_PERIOD_MS = 120;
constexpr int TICK_PERIOD_MS = 500;
// Used by reflow to fit columns: a grid host 1000 pixels wide holds 1000 / 252 = 3 columns.
constexpr int TILE_SPACE = 252;  // a tile and the grid's spacing

QString from(const std::string& text) { return QString::fromStdString(text); }

// The record's times are UTC; the window's day is the local one.
std::string local_midnight_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm day{};
    localtime_r(&now, &day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    // A tm_isdst of -1 lets mktime decide whether local midnight falls in summer time, so the day
    // starts at the right instant on a changeover day.
    day.tm_isdst = -1;
    // Local midnight becomes UTC text in the record's own format, so it compares directly with the
    // record's times.
    return flash::utc_text(std::chrono::system_clock::from_time_t(std::mktime(&day)), flash::RECORD_TIME_FORMAT);
}

QString counts_text(long flashed, long failed, long refused, long interrupted) {
    return QStringLiteral("%1 flashed, %2 failed, %3 refused, %4 interrupted")
        .arg(flashed)
        .arg(failed)
        .arg(refused)
        .arg(interrupted);
}

QString central_text(const std::string& shown_url, const flash::CentralState& state) {
    using Reach = flash::CentralState::Reach;
    const QString url = from(flash::shown_text(shown_url));
    // Untried and reachable show the address alone; any other reach is written as unreachable,
    // with the time, the reason and the number of runs waiting.
    if (state.reach == Reach::untried) return QStringLiteral("Central record: %1").arg(url);
    if (state.reach == Reach::reachable) return QStringLiteral("Central record: %1, reachable").arg(url);
    // The window's day is the local one.
    const std::time_t since = std::chrono::system_clock::to_time_t(state.since);
    std::tm local{};
    localtime_r(&since, &local);
    // "HH:MM:SS" and its terminator need nine of these sixteen chars.
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return QStringLiteral("Central record unreachable since %1: %2; %3 runs waiting")
        .arg(QString::fromLatin1(clock), from(flash::shown_text(state.reason)))
        .arg(state.waiting);
}

}  // namespace

// The hooks tie the window to the desktop and to sound; each caller checks that its hook is set
// before calling it.
LineWindow::Hooks LineWindow::default_hooks() {
    Hooks hooks;
    hooks.open_log = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    hooks.pick_image = [](QWidget* parent) -> std::optional<QString> {
        // An app image, or a whole flash set: ESP-IDF's flasher_args.json or a merged image.
        const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("Select firmware.bin"), QString(),
                                                          QStringLiteral("Firmware (*.bin *.json);;All files (*.*)"));
        if (path.isEmpty()) return std::nullopt;
        return path;
    };
    hooks.pick_csv = [](QWidget* parent, const QString& title) -> std::optional<QString> {
        const QString path =
            QFileDialog::getOpenFileName(parent, title, QString(), QStringLiteral("CSV (*.csv);;All files (*.*)"));
        if (path.isEmpty()) return std::nullopt;
        return path;
    };
    // One beep for a flashed controller, two for a failed one.
    hooks.sound = [](bool success) {
        QApplication::beep();
        // The second beep is queued 250 ms later so the two are heard apart.
        if (!success) QTimer::singleShot(250, [] { QApplication::beep(); });
    };
    return hooks;
}

LineWindow::LineWindow(flash_line::LineOptions options, Hooks hooks, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), hooks_(std::move(hooks)) {
    setWindowTitle(QStringLiteral("Dorvane X Production Line"));
    resize(800, 560);
    auto* layout = new QVBoxLayout(this);
    // Dropped files are taken as a picked image, but only while no station runs.
    setAcceptDrops(true);
    image_label = new QLabel(this);
    image_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    counters = new QLabel(this);
    refusal = new QLabel(this);
    refusal->setWordWrap(true);
    refusal->setStyleSheet(QStringLiteral("color: #b00000;"));
    refusal->hide();
    // An image's name and description come from outside: plain text, never markup.
    device_data_label = new QLabel(this);
    device_data_label->setWordWrap(true);
    device_data_label->hide();
    central_label = new QLabel(this);
    central_label->setWordWrap(true);
    central_label->hide();
    for (QLabel* label : {image_label, counters, refusal, device_data_label, central_label}) {
        label->setTextFormat(Qt::PlainText);
    }
    counters->setWordWrap(true);  // five counts and the day's four: a narrow window wraps them
    select_image = new QPushButton(QStringLiteral("Select Firmware"), this);
    select_device_data = new QPushButton(QStringLiteral("Device Data…"), this);
    start_stop = new QPushButton(QStringLiteral("Start station"), this);
    auto* header = new QHBoxLayout;
    auto* words = new QVBoxLayout;
    words->addWidget(image_label);
    words->addWidget(device_data_label);
    words->addWidget(counters);
    words->addWidget(central_label);
    header->addLayout(words, 1);
    header->addWidget(select_image);
    header->addWidget(select_device_data);
    header->addSpacing(8);
    header->addWidget(start_stop);
    layout->addLayout(header);
    layout->addWidget(refusal);
    messages = new QPlainTextEdit(this);
    messages->setReadOnly(true);
    // The message area is capped at six lines and stays hidden until say has something to show.
    messages->setMaximumHeight(messages->fontMetrics().lineSpacing() * 6);
    messages->hide();
    layout->addWidget(messages);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    grid_host_ = new QWidget(scroll);
    grid_ = new QGridLayout(grid_host_);
    grid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(grid_host_);
    layout->addWidget(scroll, 1);

    // One button both starts and stops, depending on running() at the time of the click.
    connect(start_stop, &QPushButton::clicked, this, [this] { running() ? stop_station() : start_station(); });
    connect(select_image, &QPushButton::clicked, this, [this] {
        // Pickers are refused while running, matching choose_image's own guard.
        if (running() || !hooks_.pick_image) return;
        if (const auto path = hooks_.pick_image(this)) choose_image(*path);
    });
    connect(select_device_data, &QPushButton::clicked, this, [this] {
        if (running() || !hooks_.pick_csv) return;
        const auto template_path = hooks_.pick_csv(this, QStringLiteral("Select the device data template"));
        if (!template_path) return;
        // Cancelling this second picker passes an empty values path on as it is.
        const auto values = hooks_.pick_csv(
            this, QStringLiteral("Select the device values (Cancel: the template's values for every controller)"));
        choose_device_data(*template_path, values.value_or(QString()));
    });
    // The wake may come from the engine's thread; a queued invokeMethod moves drain onto the
    // window's thread.
    queue_->set_wake([this] { QMetaObject::invokeMethod(this, &LineWindow::drain, Qt::QueuedConnection); });
    auto* pump = new QTimer(this);
    connect(pump, &QTimer::timeout, this, &LineWindow::drain);
    pump->start(PUMP_PERIOD_MS);
    auto* ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, [this] {
        for (auto& [port, tile] : tiles) tile->tick();
    });
    ticker->start(TICK_PERIOD_MS);
    // Reader callbacks run on the readers' threads, so their answers are copied into queued calls
    // and touch the window only on its own thread.
    today_reader_ = std::make_unique<DayCountsReader>([this](std::optional<DayCounts> counts) {
        QMetaObject::invokeMethod(
            this,
            [this, counts] {
                today_ = counts;
                update_counters();
            },
            Qt::QueuedConnection);
    });
    rows_left_reader_ = std::make_unique<RowsLeftReader>([this](RowsLeftReader::Answer answer) {
        QMetaObject::invokeMethod(
            this, [this, answer = std::move(answer)] { show_rows_left(answer); }, Qt::QueuedConnection);
    });
    // Order matters: check_image sets the chip id that check_device_data checks against, and
    // update_start needs both results.
    check_image();
    check_device_data();
    update_start();
    read_today();
    update_counters();
    if (options_.central) show_central({});
}

LineWindow::~LineWindow() {
    today_reader_.reset();  // before the window goes: they post to it
    rows_left_reader_.reset();
    // With the wake cleared, nothing can queue a drain on a window being destroyed; then the
    // engine is told to stop and its thread is joined.
    queue_->set_wake(nullptr);
    if (engine_) engine_->stop();
    if (engine_thread_.joinable()) engine_thread_.join();
}

bool LineWindow::check_image() {
    const flash_line::StationImage found = flash_line::check_station_image(options_);
    const flash::RunOutcome& checked = found.checked;
    const std::optional<flash::FirmwareImage>& image = found.image;
    if (checked.kind != flash::RunOutcome::Kind::done || !image) {
        // Clearing fw_path_ keeps Start disabled, and the cleared chip id makes device data be
        // checked against chip 0.
        fw_path_.clear();
        image_chip_id_.reset();
        const std::string& summary = checked.explanation.summary;
        refusal->setText(from(checked.message + (summary.empty() ? "" : "\n" + summary)));
        refusal->show();
        image_label->setText(QStringLiteral("No image to flash"));
        return false;
    }
    fw_path_ = found.fw_path;
    image_chip_id_ = image->chip_id;
    QString label = from(std::filesystem::path(fw_path_).filename().string());
    if (image->description) label += QStringLiteral(" — ") + from(image->description->project + " " + image->description->version);
    if (found.set) {
        // The whole flash: its files and their digest, not the app's alone.
        label += QStringLiteral(" — flash set of %1 files for %2 — SHA-256 %3")
                     .arg(static_cast<qulonglong>(found.set->set.files.size()))
                     .arg(from(std::string(found.set->chip->name)))
                     .arg(from(flash::hex_digits(found.set->digest).substr(0, 12)));
    } else {
        label += QStringLiteral(" — %1 bytes — SHA-256 %2")
                     .arg(static_cast<qulonglong>(image->size))
                     .arg(from(flash::hex_digits(image->file_digest).substr(0, 12)));
    }
    image_label->setText(label);
    refusal->hide();
    return true;
}

void LineWindow::choose_image(const QString& path) {
    if (running()) return;  // the image of a running station never changes
    options_.image = path.toStdString();
    check_image();
    check_device_data();
    update_start();
}

void LineWindow::choose_device_data(const QString& template_path, const QString& values_path) {
    if (running()) return;
    flash_line::DeviceDataOptions data;
    data.template_path = template_path.toStdString();
    data.values_path = values_path.toStdString();
    options_.device_data = data;
    check_device_data();
    update_start();
}

bool LineWindow::check_device_data() {
    // Every check takes a new number. picked_at_ marks the newest check done here, so
    // show_rows_left drops any reader answer asked at or before it.
    picked_at_ = ++checks_asked_;
    recounting_ = false;  // an answer still to come is for the files before
    device_data_ok_ = true;
    // When no device data is chosen, the data counts as fine.
    if (!options_.device_data) return true;
    show_device_data(flash_line::check_station_device_data(options_, image_chip_id_.value_or(0)));
    return device_data_ok_;
}

void LineWindow::recount_rows_left() {
    if (!options_.device_data) return;
    recounting_ = true;
    // Rows left are counted on the reader's thread, and Start stays disabled while recounting_
    // holds, until the newest answer arrives.
    rows_left_reader_->request(++checks_asked_, options_, image_chip_id_.value_or(0));
}

void LineWindow::show_rows_left(const RowsLeftReader::Answer& answer) {
    // Answers asked at or before the last check done here describe older files and are ignored:
    // with picked_at_ at 5, an answer asked at 4 is dropped.
    if (answer.asked <= picked_at_) return;
    show_device_data(answer.data);
    // An older recount still shows its figures, but only the newest one clears recounting_ and may
    // enable Start.
    if (answer.asked == checks_asked_) {
        recounting_ = false;
        update_start();
    }
}

void LineWindow::show_device_data(const flash_line::StationDeviceData& data) {
    // The data is fine only with no error and rows left; zero rows left keeps Start disabled.
    device_data_ok_ = data.error.empty() && data.rows_left != 0;
    if (!data.error.empty()) {
        device_data_label->setText(QStringLiteral("Device data refused: ") + from(data.error));
    } else if (data.rows_left == 0) {
        device_data_label->setText(from(data.summary + "\nNo device values left in " +
                                        flash::shown_text(options_.device_data->values_path) +
                                        ": nothing more is flashed."));
    } else {
        device_data_label->setText(from(data.summary));
    }
    device_data_label->setStyleSheet(device_data_ok_ ? QString() : QStringLiteral("color: #b00000;"));
    device_data_label->show();
}

void LineWindow::update_start() {
    // While the station runs, the button keeps the state that start_station or stop_station gave
    // it.
    if (!running()) start_stop->setEnabled(!fw_path_.empty() && device_data_ok_ && !recounting_);
}

void LineWindow::start_station() {
    if (running() || fw_path_.empty()) return;
    // Each run gets a new front end, so views and central state from an earlier run are never
    // read.
    front_end_ = std::make_unique<LineFrontEnd>(queue_);
    if (options_.central) show_central({});  // this station has not tried it yet
    engine_ = std::make_unique<flash_line::StationEngine>(options_, fw_path_, *front_end_);
    // The thread holds a raw engine pointer; the engine lives on until finish_station has joined
    // the thread.
    engine_thread_ = std::thread([engine = engine_.get(), q = queue_] {
        const flash_line::StationResult result = engine->run();
        // The end goes through the queue like any other message, so finish_station runs on the
        // window's thread.
        q->post({"ended", std::to_string(result.status), std::to_string(result.signal)});  // informative: the signal
    });
    start_stop->setText(QStringLiteral("Stop station"));
    select_image->setEnabled(false);
    select_device_data->setEnabled(false);
}

void LineWindow::stop_station() {
    if (!running()) return;
    // This only asks the engine to stop. The station is over once its "ended" message arrives, and
    // the button stays disabled until then.
    engine_->stop();
    start_stop->setText(QStringLiteral("Stopping…"));
    start_stop->setEnabled(false);
}

void LineWindow::finish_station() {
    // Posting "ended" is the thread's last act, so this join waits at most for the thread to
    // return.
    if (engine_thread_.joinable()) engine_thread_.join();
    engine_.reset();
    start_stop->setText(QStringLiteral("Start station"));
    select_image->setEnabled(true);
    select_device_data->setEnabled(true);
    recount_rows_left();  // as the record now has them
    update_start();
    update_counters();
}

void LineWindow::say(const QString& text) {
    QString trimmed = text;
    while (trimmed.startsWith(QLatin1Char('\n'))) trimmed.remove(0, 1);
    while (trimmed.endsWith(QLatin1Char('\n'))) trimmed.chop(1);
    if (trimmed.isEmpty()) return;
    messages->appendPlainText(trimmed);
    messages->show();
}

void LineWindow::open_log(const QString& path) {
    // The desktop takes only an absolute file: URL; the station's log folder may be a relative one.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (!QFileInfo::exists(absolute)) {
        say(QStringLiteral("The log %1 is not there (moved or removed).").arg(absolute));
    } else if (hooks_.open_log && !hooks_.open_log(absolute)) {
        say(QStringLiteral("No program of the desktop opened the log %1.").arg(absolute));
    }
}

void LineWindow::drain() {
    // drain is never re-entered: a call that comes while it runs returns at once, and the running
    // loop takes the new messages.
    if (draining_) return;
    draining_ = true;
    while (auto message = queue_->try_take()) handle(*message);
    draining_ = false;
}

void LineWindow::handle(const UiMessage& message) {
    if (message.type == "device" || message.type == "finished") {
        // The index and the posting time arrive as text; the delay from the engine to here is kept
        // in latencies_, in milliseconds.
        show_device(std::stoul(message.text), message.type == "finished");
        const auto told = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(std::stoll(message.details)));
        latencies_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - told).count());
    } else if (message.type == "left") {
        // Its controller was unplugged: a finished tile goes with it.
        const auto tile = tiles.find(message.text);
        // A tile still running stays even when its port left, so its outcome is not lost.
        if (tile != tiles.end() && tile->second->view().finished()) {
            delete tile->second;
            tiles.erase(tile);
            reflow();
            update_counters();
        }
    } else if (message.type == "summary") {
        say(from(message.text));
    } else if (message.type == "central") {
        // The state is read from the front end, because the message carries none.
        if (front_end_) show_central(front_end_->central());
    } else if (message.type == "ended") {
        finish_station();
        // A signal to the program ended the station: it ends the program too, as it does the line program.
        if (const int signal = std::stoi(message.informative); signal != 0) flash::end_by_signal(signal);
        // A close asked for during the run goes ahead now that the station has ended.
        if (close_when_stopped_) close();
    }
}

void LineWindow::show_device(std::size_t device, bool finished) {
    if (!front_end_) return;
    const DeviceView view = front_end_->view(device);
    // operator[] inserts an empty slot for a port not seen before, and that slot is filled with a
    // new tile; a later controller on the same port reuses the tile.
    DeviceTile*& tile = tiles[view.port];
    if (!tile) {
        tile = new DeviceTile([this](const QString& path) { open_log(path); }, grid_host_);
        reflow();
    }
    tile->show_view(view);
    // A finished run, other than one with no device, may have used a row of device values, so the
    // rows left are counted again.
    if (finished && options_.device_data && view.state != DeviceView::State::no_device) recount_rows_left();
    if (finished) {
        // As the record counts them.
        if (view.state == DeviceView::State::flashed) ++session_.flashed;
        // Refused failures are counted apart from other failures.
        if (view.state == DeviceView::State::failed) ++(view.refused ? session_.refused : session_.failed);
        if (view.state == DeviceView::State::interrupted) ++session_.interrupted;
        // Only flashed and failed runs make a sound; a failure also asks the desktop to draw
        // attention to the window.
        const bool outcome = view.state == DeviceView::State::flashed || view.state == DeviceView::State::failed;
        if (outcome && hooks_.sound) hooks_.sound(view.state == DeviceView::State::flashed);
        if (view.state == DeviceView::State::failed) QApplication::alert(this);
        read_today();  // only when a row may have gone in, not at every progress figure
    }
    update_counters();
}

void LineWindow::read_today() {
    // The record holds the whole day, this station's runs included.
    today_reader_->request(flash_line::record_path(options_), local_midnight_utc());
}

void LineWindow::update_counters() {
    int going = 0;
    // "In progress" counts the tiles whose view is not finished.
    for (const auto& [port, tile] : tiles) going += tile->view().finished() ? 0 : 1;
    QString text = QStringLiteral("Flashed %1 · Failed %2 · Refused %3 · Interrupted %4 · In progress %5")
                       .arg(session_.flashed)
                       .arg(session_.failed)
                       .arg(session_.refused)
                       .arg(session_.interrupted)
                       .arg(going);
    // Today's counts show only once a read has given them, and a read that gives none removes
    // them.
    if (today_) {
        text += QStringLiteral(" · Today: ") +
                counts_text(today_->flashed, today_->failed, today_->refused, today_->interrupted);
    }
    counters->setText(text);
}

void LineWindow::show_central(const flash::CentralState& state) {
    if (!options_.central) return;
    central_label->setText(central_text(flash::CentralUrl(*options_.central).shown(), state));
    const bool unreachable = state.reach == flash::CentralState::Reach::unreachable;
    central_label->setStyleSheet(unreachable ? QStringLiteral("color: #b00000;") : QString());
    central_label->show();
}

void LineWindow::reflow() {
    // There is at least one column, even before the host has a width.
    const int columns = std::max(1, grid_host_->width() / TILE_SPACE);
    int at = 0;
    for (auto& [port, tile] : tiles) {
        // Every tile is removed and added again in the map's order, row by row.
        grid_->removeWidget(tile);
        grid_->addWidget(tile, at / columns, at % columns);
        tile->show();
        ++at;
    }
}

void LineWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reflow();
}

// Drags are accepted only while no station runs.
void LineWindow::dragEnterEvent(QDragEnterEvent* event) { accept_file_drag(event, !running()); }

void LineWindow::dropEvent(QDropEvent* event) {
    if (const auto path = take_dropped_file(event, !running())) choose_image(*path);
}

void LineWindow::closeEvent(QCloseEvent* event) {
    // Runs in progress are interrupted as by "Stop station"; the window goes
    // once the station has ended, and never waits for it (nor for the
    // central record it may be waiting on) on this thread.
    if (running()) {
        // The close is ignored for now and repeated from handle once "ended" arrives.
        close_when_stopped_ = true;
        stop_station();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

}  // namespace flash_gui
