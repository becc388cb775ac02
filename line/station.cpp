#include "station.hpp"

#include "line_display.hpp"
#include "station_engine.hpp"
#include "station_image.hpp"
#include "device_data.hpp"

#include "report/shown_text.hpp"

#include "platform/interruption.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace flash_line {

namespace {

// The terminal: a live area, or plain lines; the bell on each outcome in station mode.
class TerminalFrontEnd final : public StationFrontEnd {
public:
    explicit TerminalFrontEnd(bool bell) : display_(LineDisplay::stdout_redraws_in_place(), bell) {}

    void changed(const std::vector<DeviceView>& views, std::size_t, const std::string& event) override {
        display_.changed(views, event);
    }
    void finished(const std::vector<DeviceView>& views, std::size_t device, const std::string& line) override {
        display_.finished(views, line);
        if (views[device].state != DeviceView::State::no_device) display_.outcome();
    }
    void tick(const std::vector<DeviceView>& views) override { display_.refresh(views); }
    void print(const std::string& text) override { display_.print(text); }

private:
    LineDisplay display_;
};

}  // namespace

int run_station(const LineOptions& options) {
    // The image is checked once, with every check the console program makes
    // before device work; a refused one ends the program before any port.
    const StationImage checked = check_station_image(options);
    if (checked.checked.kind != flash::RunOutcome::Kind::done) return 1;  // its message is on standard error
    // So is a template or values file that cannot be taken, before any port.
    const StationDeviceData data = check_station_device_data(options, checked.image ? checked.image->chip_id : 0);
    if (!data.error.empty()) {
        std::fprintf(stderr, "dorvane-flash-line: %s\n", data.error.c_str());
        return 1;
    }
    if (!data.summary.empty()) std::printf("%s\n", data.summary.c_str());
    if (data.rows_left == 0) {
        std::printf("No device values left in %s: nothing more is flashed.\n",
                    flash::shown_text(options.device_data->values_path).c_str());
        return 1;
    }
    std::fflush(stdout);
    TerminalFrontEnd terminal(!options.once);
    StationEngine engine(options, checked.fw_path, terminal);
    const StationResult result = engine.run();
    if (result.signal != 0) flash::end_by_signal(result.signal);
    return result.status;
}

}  // namespace flash_line
