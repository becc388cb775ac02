#pragma once

#include "day_counts_reader.hpp"
#include "line_front_end.hpp"
#include "message_queue.hpp"
#include "rows_left_reader.hpp"

#include "line_options.hpp"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace flash_line {
class StationEngine;
}

namespace flash_gui {

class DeviceTile;

// The production line in a window: the image and the station's counters
// above, a tile per controller in a grid that reflows with the window, and
// one button to start and stop the station. The engine runs on a thread of
// its own and reaches the window through its queue alone; the image and
// the options cannot change while it runs.
class LineWindow : public QWidget {
public:
    struct Hooks {
        // A finished run's log, by its absolute path; false when the desktop could not open it.
        std::function<bool(const QString&)> open_log;
        std::function<void(bool success)> sound;  // on each outcome
        // The image picker; std::nullopt when cancelled.
        std::function<std::optional<QString>(QWidget*)> pick_image;
        // A CSV file picker with its title: the device data template, then
        // its values file; std::nullopt when cancelled.
        std::function<std::optional<QString>(QWidget*, const QString& title)> pick_csv;
    };
    LineWindow(flash_line::LineOptions options, Hooks hooks = default_hooks(), QWidget* parent = nullptr);
    ~LineWindow() override;

    static Hooks default_hooks();

    // Checks the image as the line program does; false (and said in the
    // window, with the cause table's words) when it is refused.
    bool check_image();
    // Another image, while the station is stopped ("Select Firmware", or a file dropped on the window).
    void choose_image(const QString& path);
    // Per-device data ("Device Data…"): a template, and a values file or none
    // (an empty path: the template's values for every controller). Checked
    // as the line program checks it; the header names them and the rows left.
    void choose_device_data(const QString& template_path, const QString& values_path);
    void start_station();
    void stop_station();
    bool running() const { return engine_ != nullptr; }
    // From the engine's telling to the tile showing it, for each event shown (ms).
    const std::vector<double>& event_latencies() const { return latencies_; }

    // What the window shows, for tests and screenshots.
    QLabel* image_label = nullptr;
    QLabel* counters = nullptr;
    QLabel* refusal = nullptr;
    QPushButton* select_image = nullptr;
    QPushButton* select_device_data = nullptr;
    QLabel* device_data_label = nullptr;  // hidden without per-device data
    QPushButton* start_stop = nullptr;
    // The central record's state: reachable, or unreachable since when and
    // why, with the runs waiting; hidden without a central record.
    QLabel* central_label = nullptr;
    QPlainTextEdit* messages = nullptr;  // the station's own words: a port list it cannot read, its summary
    std::map<std::string, DeviceTile*> tiles;  // by port

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void drain();
    void handle(const UiMessage& message);
    void show_device(std::size_t device, bool finished);
    void reflow();
    void update_counters();
    void show_central(const flash::CentralState& state);
    // Asks for the local day's counts; they show when the record has told them.
    void read_today();
    void finish_station();
    void say(const QString& text);
    void open_log(const QString& path);
    // False when the device data is refused (said in the window); every row built.
    bool check_device_data();
    // After a run only the rows left change: asks for them again, the files
    // read alone; they show, and Start may be pressed, once the record has told them.
    void recount_rows_left();
    void show_rows_left(const RowsLeftReader::Answer& answer);
    void show_device_data(const flash_line::StationDeviceData& data);
    void update_start();

    flash_line::LineOptions options_;
    Hooks hooks_;
    std::string fw_path_;
    std::optional<unsigned> image_chip_id_;
    bool device_data_ok_ = true;
    std::shared_ptr<MessageQueue> queue_ = std::make_shared<MessageQueue>();
    std::unique_ptr<LineFrontEnd> front_end_;
    std::unique_ptr<flash_line::StationEngine> engine_;
    std::thread engine_thread_;
    QWidget* grid_host_ = nullptr;
    QGridLayout* grid_ = nullptr;
    // By the record's outcomes: this session's, and the local day's from the record.
    DayCounts session_;
    std::optional<DayCounts> today_;
    std::unique_ptr<DayCountsReader> today_reader_;
    std::unique_ptr<RowsLeftReader> rows_left_reader_;
    // Each check of the device data is numbered: an answer asked before the
    // files were last picked is for files no longer shown, and only the
    // newest one asked may enable Start.
    std::uint64_t checks_asked_ = 0;
    std::uint64_t picked_at_ = 0;
    bool recounting_ = false;
    bool draining_ = false;
    bool close_when_stopped_ = false;  // the window was closed while its station ran
    std::vector<double> latencies_;
};

}  // namespace flash_gui
