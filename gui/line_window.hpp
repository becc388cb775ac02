#pragma once

#include "line_front_end.hpp"
#include "message_queue.hpp"

#include "line_options.hpp"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QGridLayout;
class QLabel;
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
        std::function<void(const QString&)> open_log;  // a finished run's log
        std::function<void(bool success)> sound;       // on each outcome
    };
    LineWindow(flash_line::LineOptions options, Hooks hooks = default_hooks(), QWidget* parent = nullptr);
    ~LineWindow() override;

    static Hooks default_hooks();

    // Checks the image as the line program does; false (and said in the
    // window, with the cause table's words) when it is refused.
    bool check_image();
    void start_station();
    void stop_station();
    bool running() const { return engine_ != nullptr; }
    // From the engine's telling to the tile showing it, for each event shown (ms).
    const std::vector<double>& event_latencies() const { return latencies_; }

    // What the window shows, for tests and screenshots.
    QLabel* image_label = nullptr;
    QLabel* counters = nullptr;
    QLabel* refusal = nullptr;
    QPushButton* start_stop = nullptr;
    std::map<std::string, DeviceTile*> tiles;  // by port

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void drain();
    void handle(const UiMessage& message);
    void show_device(std::size_t device, bool finished);
    void reflow();
    void update_counters();
    void read_today();
    void finish_station();

    flash_line::LineOptions options_;
    Hooks hooks_;
    std::string fw_path_;
    std::shared_ptr<MessageQueue> queue_ = std::make_shared<MessageQueue>();
    std::unique_ptr<LineFrontEnd> front_end_;
    std::unique_ptr<flash_line::StationEngine> engine_;
    std::thread engine_thread_;
    QWidget* grid_host_ = nullptr;
    QGridLayout* grid_ = nullptr;
    int flashed_ = 0, failed_ = 0;
    std::optional<std::pair<long, long>> today_;  // flashed and failed, from the record
    bool draining_ = false;
    std::vector<double> latencies_;
};

}  // namespace flash_gui
