#include "line_window.hpp"

#include "device_tile.hpp"

#include "station_engine.hpp"
#include "station_image.hpp"

#include "platform/digest.hpp"
#include "platform/interruption.hpp"
#include "platform/utc_time.hpp"
#include "record/record_store.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>

namespace flash_gui {

using flash_line::DeviceView;

namespace {

constexpr int PUMP_PERIOD_MS = 120;
constexpr int TICK_PERIOD_MS = 500;
constexpr int TILE_SPACE = 252;  // a tile and the grid's spacing

QString from(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

LineWindow::Hooks LineWindow::default_hooks() {
    Hooks hooks;
    hooks.open_log = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    // One beep for a flashed controller, two for a failed one.
    hooks.sound = [](bool success) {
        QApplication::beep();
        if (!success) QTimer::singleShot(250, [] { QApplication::beep(); });
    };
    return hooks;
}

LineWindow::LineWindow(flash_line::LineOptions options, Hooks hooks, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), hooks_(std::move(hooks)) {
    setWindowTitle(QStringLiteral("Dorvane X Production Line"));
    resize(800, 560);
    auto* layout = new QVBoxLayout(this);
    image_label = new QLabel(this);
    image_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    counters = new QLabel(this);
    refusal = new QLabel(this);
    refusal->setWordWrap(true);
    refusal->setStyleSheet(QStringLiteral("color: #b00000;"));
    refusal->hide();
    start_stop = new QPushButton(QStringLiteral("Start station"), this);
    auto* header = new QHBoxLayout;
    auto* words = new QVBoxLayout;
    words->addWidget(image_label);
    words->addWidget(counters);
    header->addLayout(words, 1);
    header->addWidget(start_stop);
    layout->addLayout(header);
    layout->addWidget(refusal);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    grid_host_ = new QWidget(scroll);
    grid_ = new QGridLayout(grid_host_);
    grid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(grid_host_);
    layout->addWidget(scroll, 1);

    connect(start_stop, &QPushButton::clicked, this, [this] { running() ? stop_station() : start_station(); });
    queue_->set_wake([this] { QMetaObject::invokeMethod(this, &LineWindow::drain, Qt::QueuedConnection); });
    auto* pump = new QTimer(this);
    connect(pump, &QTimer::timeout, this, &LineWindow::drain);
    pump->start(PUMP_PERIOD_MS);
    auto* ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, [this] {
        for (auto& [port, tile] : tiles) tile->tick();
    });
    ticker->start(TICK_PERIOD_MS);
    start_stop->setEnabled(check_image());
    read_today();
    update_counters();
}

LineWindow::~LineWindow() {
    queue_->set_wake(nullptr);
    if (engine_) engine_->stop();
    if (engine_thread_.joinable()) engine_thread_.join();
}

bool LineWindow::check_image() {
    const flash_line::StationImage found = flash_line::check_station_image(options_);
    const flash::RunOutcome& checked = found.checked;
    const std::optional<flash::FirmwareImage>& image = found.image;
    if (checked.kind != flash::RunOutcome::Kind::done || !image) {
        fw_path_.clear();
        const std::string& summary = checked.explanation.summary;
        refusal->setText(from(checked.message + (summary.empty() ? "" : "\n" + summary)));
        refusal->show();
        image_label->setText(QStringLiteral("No image to flash"));
        return false;
    }
    fw_path_ = found.fw_path;
    QString label = from(std::filesystem::path(fw_path_).filename().string());
    if (image->description) label += QStringLiteral(" — ") + from(image->description->project + " " + image->description->version);
    label += QStringLiteral(" — %1 bytes — SHA-256 %2")
                 .arg(static_cast<qulonglong>(image->size))
                 .arg(from(flash::hex_digits(image->file_digest).substr(0, 12)));
    image_label->setText(label);
    refusal->hide();
    return true;
}

void LineWindow::start_station() {
    if (running() || fw_path_.empty()) return;
    front_end_ = std::make_unique<LineFrontEnd>(queue_);
    engine_ = std::make_unique<flash_line::StationEngine>(options_, fw_path_, *front_end_);
    engine_thread_ = std::thread([engine = engine_.get(), q = queue_] {
        const flash_line::StationResult result = engine->run();
        q->post({"ended", std::to_string(result.status), std::to_string(result.signal)});  // informative: the signal
    });
    start_stop->setText(QStringLiteral("Stop station"));
}

void LineWindow::stop_station() {
    if (!running()) return;
    engine_->stop();
    start_stop->setText(QStringLiteral("Stopping…"));
    start_stop->setEnabled(false);
}

void LineWindow::finish_station() {
    if (engine_thread_.joinable()) engine_thread_.join();
    engine_.reset();
    start_stop->setText(QStringLiteral("Start station"));
    start_stop->setEnabled(true);
    update_counters();
}

void LineWindow::drain() {
    if (draining_) return;
    draining_ = true;
    while (auto message = queue_->try_take()) handle(*message);
    draining_ = false;
}

void LineWindow::handle(const UiMessage& message) {
    if (message.type == "device" || message.type == "finished") {
        show_device(std::stoul(message.text), message.type == "finished");
        const auto told = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(std::stoll(message.details)));
        latencies_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - told).count());
    } else if (message.type == "left") {
        // Its controller was unplugged: a finished tile goes with it.
        const auto tile = tiles.find(message.text);
        if (tile != tiles.end() && tile->second->view().finished()) {
            delete tile->second;
            tiles.erase(tile);
            reflow();
            update_counters();
        }
    } else if (message.type == "ended") {
        finish_station();
        // A signal to the program ended the station: it ends the program too, as it does the line program.
        if (const int signal = std::stoi(message.informative); signal != 0) flash::end_by_signal(signal);
    }
}

void LineWindow::show_device(std::size_t device, bool finished) {
    if (!front_end_) return;
    const DeviceView view = front_end_->view(device);
    DeviceTile*& tile = tiles[view.port];
    if (!tile) {
        tile = new DeviceTile(hooks_.open_log, grid_host_);
        reflow();
    }
    tile->show_view(view);
    if (finished) {
        if (view.state == DeviceView::State::flashed) ++flashed_;
        if (view.state == DeviceView::State::failed) ++failed_;
        const bool outcome = view.state == DeviceView::State::flashed || view.state == DeviceView::State::failed;
        if (outcome && hooks_.sound) hooks_.sound(view.state == DeviceView::State::flashed);
        if (view.state == DeviceView::State::failed) QApplication::alert(this);
        read_today();  // only when a row may have gone in, not at every progress figure
    }
    update_counters();
}

void LineWindow::read_today() {
    // The record holds the whole day, this station's runs included.
    today_.reset();
    std::string error;
    const flash::RecordStore record(flash_line::record_path(options_), /*create=*/false);
    if (!record.usable()) return;
    long flashed = 0, failed = 0;
    for (const auto& image : record.summary(flash::utc_text(std::chrono::system_clock::now(), "%Y-%m-%d"), error).days) {
        flashed += image.flashed;
        failed += image.failed;
    }
    if (error.empty()) today_ = std::make_pair(flashed, failed);
}

void LineWindow::update_counters() {
    int going = 0;
    for (const auto& [port, tile] : tiles) going += tile->view().finished() ? 0 : 1;
    QString text = QStringLiteral("Flashed %1 · Failed %2 · In progress %3").arg(flashed_).arg(failed_).arg(going);
    if (today_) text += QStringLiteral(" · Today: %1 flashed, %2 failed").arg(today_->first).arg(today_->second);
    counters->setText(text);
}

void LineWindow::reflow() {
    const int columns = std::max(1, grid_host_->width() / TILE_SPACE);
    int at = 0;
    for (auto& [port, tile] : tiles) {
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

void LineWindow::closeEvent(QCloseEvent* event) {
    // Runs in progress are interrupted as by "Stop station"; the window goes once they have ended.
    if (running()) {
        engine_->stop();
        if (engine_thread_.joinable()) engine_thread_.join();
        engine_.reset();
    }
    QWidget::closeEvent(event);
}

}  // namespace flash_gui
