#include "station.hpp"

#include "device_job.hpp"
#include "job_protocol.hpp"
#include "line_display.hpp"

#include "device/firmware_image.hpp"
#include "esptool/child_process.hpp"
#include "esptool/runner.hpp"
#include "plan/config.hpp"
#include "plan/firmware_lookup.hpp"
#include "plan/flash_run.hpp"
#include "plan/ports.hpp"
#include "plan/run_outcome.hpp"
#include "platform/interruption.hpp"
#include "platform/pipe.hpp"
#include "platform/run_context.hpp"
#include "platform/unique_fd.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace flash_line {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LIST_PERIOD = std::chrono::milliseconds(500);
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(200);
struct Job {
    std::size_t view;  // index into the views
    std::unique_ptr<flash::ChildProcess> child;
    flash::UniqueFd status;  // its status pipe; closed once it has ended
    std::string buffer;
};

// The console program's wording by stage.
std::string interrupted_words(const DeviceView& view) {
    return view.device_written ? "interrupted: the device may be partly written. Flash it again before use."
                               : "interrupted before anything was written to the device.";
}

// "log: {path}", or "log incomplete ({why}): {path}"; nothing when the run
// made no log.
std::string log_words(const DeviceView& view, const std::string& before, const std::string& after) {
    if (!view.log_written) return {};
    const std::string state =
        view.log_incomplete.empty() ? "log" : "log incomplete (" + flash::shown_text(view.log_incomplete) + ")";
    return before + state + ": " + flash::shown_text(view.log) + after;
}

std::string log_name(const std::string& log_dir, const std::string& port) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = port;
    for (auto& c : name) {
        if (c == '/') c = '_';
    }
    std::filesystem::path path = std::filesystem::path(log_dir) / (std::string(stamp) + "-" + name + ".log");
    // Two runs on one port within a second get their own logs.
    for (int n = 2; std::filesystem::exists(path); ++n) {
        path = std::filesystem::path(log_dir) / (std::string(stamp) + "-" + name + "-" + std::to_string(n) + ".log");
    }
    return path.string();
}

class Station {
public:
    Station(const LineOptions& options, std::string fw_path)
        : options_(options), fw_path_(std::move(fw_path)),
          display_(LineDisplay::stdout_redraws_in_place(), !options.once) {}

    int run();

private:
    void list_ports();
    void start_waiting();
    bool start(std::size_t view);
    void read_status(Job& job);
    void handle_event(Job& job, const std::string& event);
    void reap(Job& job);
    void event(const std::string& text) { display_.changed(views_, text); }
    void outcome_line(const std::string& text) { display_.finished(views_, text); }
    int summary();

    LineOptions options_;
    std::string fw_path_;
    LineDisplay display_;
    std::vector<DeviceView> views_;
    std::vector<Job> jobs_;
    std::vector<std::size_t> waiting_;
    std::set<std::string> handled_;  // left alone until they disappear
    std::set<std::size_t> announced_;  // views said to wait for a slot
    bool listed_once_ = false;
};

void Station::list_ports() {
    if (options_.once && listed_once_) return;
    listed_once_ = true;
    std::vector<flash::SerialPortInfo> ports;
    try {
        ports = flash::list_ports();
    } catch (const std::exception& e) {
        display_.print(std::string("Cannot list the serial ports: ") + e.what() + "\n");
        return;
    }
    std::set<std::string> now;
    for (const auto& port : ports) now.insert(port.device);
    // A port whose run is still waiting or going on keeps it, even while it
    // is gone from the list (a loose cable, a chip that re-enumerates after
    // its reset): a port never has two runs at once.
    std::set<std::string> busy;
    for (const auto& view : views_) {
        if (!view.finished()) busy.insert(view.port);
    }
    // A port that went away may come back with the next controller.
    for (auto it = handled_.begin(); it != handled_.end();) {
        it = now.count(*it) || busy.count(*it) ? std::next(it) : handled_.erase(it);
    }
    for (const auto& port : ports) {
        if (handled_.count(port.device)) continue;
        handled_.insert(port.device);
        DeviceView view;
        view.port = port.device;
        views_.push_back(view);
        waiting_.push_back(views_.size() - 1);
    }
}

void Station::start_waiting() {
    while (!waiting_.empty() && jobs_.size() < static_cast<std::size_t>(options_.jobs) &&
           flash::pending_interruption() == 0) {
        const std::size_t view = waiting_.front();
        waiting_.erase(waiting_.begin());
        if (!start(view)) {
            views_[view].state = DeviceView::State::failed;
            if (views_[view].cause.empty()) views_[view].cause = "the device job could not be started";
            outcome_line(flash::shown_text(views_[view].port) + ": ❌ " + views_[view].cause);
        }
    }
    for (const std::size_t view : waiting_) {
        if (announced_.insert(view).second) {
            event(flash::shown_text(views_[view].port) + ": waiting for a free slot");
        }
    }
}

bool Station::start(std::size_t view_index) {
    DeviceView& view = views_[view_index];
    // The log folder is made when the first run needs it.
    std::error_code ec;
    std::filesystem::create_directories(options_.log_dir, ec);
    if (ec) {
        view.cause = "cannot make the log folder " + options_.log_dir + ": " + ec.message();
        return false;
    }
    view.state = DeviceView::State::probing;
    view.started = Clock::now();
    view.log = log_name(options_.log_dir, view.port);
    int fds[2];
    if (!flash::open_pipe(fds, false)) return false;
    flash::UniqueFd status(fds[0]);
    flash::UniqueFd jobs_end(fds[1]);
    // The job writes to its log once the device has answered, and nowhere
    // before: the station's screen is the station's. Its status pipe is its
    // descriptor 3.
    flash::ChildProcess::Options child_options;
    child_options.discard_output = true;
    child_options.descriptor_3 = jobs_end.get();
    auto child = std::make_unique<flash::ChildProcess>(
        flash::running_executable().string(),
        std::vector<std::string>{DEVICE_RUN_OPTION, view.port, view.log, fw_path_, "3",
                                 options_.boot_check ? BOOT_CHECK_WORD : NO_BOOT_CHECK_WORD, record_path(options_)},
        child_options);
    jobs_end.reset();  // the job holds the only writing end: its end is the pipe's
    if (!child->started()) {
        view.cause = "the device job could not be started: " + flash::spawn_error_text(child->spawn_error());
        return false;
    }
    jobs_.push_back({view_index, std::move(child), std::move(status), {}});
    event(flash::shown_text(view.port) + ": probing");
    return true;
}

void Station::handle_event(Job& job, const std::string& line) {
    DeviceView& view = views_[job.view];
    const std::string port = flash::shown_text(view.port);
    const std::optional<JobEvent> event_of = decode(line);
    if (!event_of) return;
    const JobEvent& told = *event_of;
    switch (told.kind) {
        case JobEvent::Kind::mac:
            view.mac = told.text;
            view.state = DeviceView::State::running;
            event(port + ": ESP device found, MAC " + flash::shown_text(told.text));
            break;
        case JobEvent::Kind::step: {
            const bool same = told.text == view.step && told.baud == view.baud;
            view.state = DeviceView::State::running;
            view.step = told.text;
            view.baud = told.baud;
            view.percent.clear();
            if (!same) event(port + ": " + told.text + " @ " + flash::shown_text(told.baud));
            break;
        }
        case JobEvent::Kind::progress:
            view.percent = flash::shown_text(told.text);
            event("");
            break;
        case JobEvent::Kind::log_incomplete:
            view.log_incomplete = told.text;
            break;
        case JobEvent::Kind::not_recorded:
            view.not_recorded = told.text;
            break;
        case JobEvent::Kind::none:
            view.state = DeviceView::State::no_device;
            break;
        case JobEvent::Kind::flashed:
            view.state = DeviceView::State::flashed;
            break;
        case JobEvent::Kind::failed:
            view.state = DeviceView::State::failed;
            view.cause = told.text;
            break;
        case JobEvent::Kind::interrupted:
            view.state = DeviceView::State::interrupted;
            view.device_written = told.device_written;
            break;
    }
}

void Station::read_status(Job& job) {
    char buffer[4096];
    const ssize_t n = ::read(job.status.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
        reap(job);
        return;
    }
    job.buffer.append(buffer, static_cast<std::size_t>(n));
    for (auto end = job.buffer.find('\n'); end != std::string::npos; end = job.buffer.find('\n')) {
        handle_event(job, job.buffer.substr(0, end));
        job.buffer.erase(0, end + 1);
    }
}

void Station::reap(Job& job) {
    job.status.reset();
    flash::OutputTail unused;
    bool waited = false;
    // Its exit status, or its signal's number negated.
    const int status = job.child->finish(unused, waited);
    job.child.reset();
    const bool exited = waited && status >= 0;
    const bool signalled = waited && status < 0;
    DeviceView& view = views_[job.view];
    view.ended = Clock::now();
    std::error_code ec;
    view.log_written = std::filesystem::exists(view.log, ec);
    const std::string port = flash::shown_text(view.port);
    if (exited && status == NO_DEVICE_STATUS) {
        view.state = DeviceView::State::no_device;
        outcome_line(port + ": no ESP device answered");
        return;
    }
    if (signalled && view.state != DeviceView::State::interrupted && flash::pending_interruption() != 0) {
        // Ended by the signal before it could say how far it had come.
        view.state = DeviceView::State::interrupted;
        view.device_written = view.log_written;
    } else if (!(exited && status == 0) && view.state == DeviceView::State::flashed) {
        view.state = DeviceView::State::failed;
        view.cause = "its run ended badly after the verify";
    } else if (!view.finished() || (signalled && view.state != DeviceView::State::interrupted)) {
        // Crashed or killed: this device failed, every other run goes on.
        view.state = DeviceView::State::failed;
        view.cause = signalled ? "its run was killed by signal " + std::to_string(-status)
                     : exited  ? "its run ended with status " + std::to_string(status)
                               : std::string("its run's status could not be collected");
    }
    const std::string log = log_words(view, " (", ")") +
                            (view.not_recorded.empty() ? "" : " (not recorded: " + flash::shown_text(view.not_recorded) + ")");
    switch (view.state) {
        case DeviceView::State::flashed:
            outcome_line(port + ": ✅ flashed and verified in " + seconds_text(view.ended - view.started) +
                         (view.log_incomplete.empty() && view.not_recorded.empty() ? std::string() : log));
            break;
        case DeviceView::State::interrupted:
            outcome_line(port + ": ⚠️ " + interrupted_words(view) + log);
            break;
        default:
            outcome_line(port + ": ❌ " + flash::shown_text(view.cause) + log);
            break;
    }
    display_.outcome();
}

int Station::run() {
    // Every run in progress is interrupted as the console program's is:
    // the guard passes a signal on to every job.
    std::optional<flash::InterruptionGuard> guard;
    try {
        guard.emplace();
    } catch (const std::exception& e) {
        display_.print(std::string("Cannot catch interrupting signals: ") + e.what() + "\n");
        return 1;
    }
    const int wake = flash::interruption_wake_fd();
    const auto interrupted = [] { return flash::pending_interruption() != 0; };

    auto next_list = Clock::now();
    auto next_redraw = Clock::now() + REDRAW_PERIOD;
    while (true) {
        if (!interrupted() && Clock::now() >= next_list) {
            list_ports();
            next_list = Clock::now() + LIST_PERIOD;
        }
        start_waiting();
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.status; }),
                    jobs_.end());
        if (jobs_.empty() && (interrupted() || (options_.once && waiting_.empty()))) break;

        std::vector<pollfd> fds;
        for (const auto& job : jobs_) fds.push_back({job.status.get(), POLLIN, 0});
        // Once a signal has come the wake stays readable: only the jobs matter then.
        if (!interrupted()) fds.push_back({wake, POLLIN, 0});
        const auto until = std::min(next_list, next_redraw);
        const int timeout = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
        ::poll(fds.data(), fds.size(), timeout);
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            if (fds[i].revents != 0) read_status(jobs_[i]);
        }
        if (Clock::now() >= next_redraw) {
            display_.refresh(views_);
            next_redraw = Clock::now() + REDRAW_PERIOD;
        }
    }
    const int status = summary();
    if (const int signal = flash::pending_interruption()) {
        guard.reset();
        flash::end_by_signal(signal);
    }
    return status;
}

int Station::summary() {
    int flashed = 0, failed = 0, interrupted = 0;
    std::string lines;
    for (const auto& view : views_) {
        const std::string who = flash::shown_text(view.port) + (view.mac.empty() ? "" : " (MAC " + flash::shown_text(view.mac) + ")");
        const std::string log =
            (view.not_recorded.empty() ? "" : "   ⚠️ Not recorded: " + flash::shown_text(view.not_recorded) + "\n") +
            log_words(view, "   ", "\n");
        if (view.state == DeviceView::State::flashed) {
            ++flashed;
            if (!view.log_incomplete.empty() || !view.not_recorded.empty()) {
                lines += "✅ " + who + ": flashed and verified\n" + log;
            }
        } else if (view.state == DeviceView::State::failed) {
            ++failed;
            lines += "❌ " + who + ": " + flash::shown_text(view.cause) + "\n" + log;
        } else if (view.state == DeviceView::State::interrupted) {
            ++interrupted;
            lines += "⚠️ " + who + ": " + interrupted_words(view) + "\n" + log;
        }
    }
    display_.print("\nSummary: " + std::to_string(flashed) + " flashed, " + std::to_string(failed) + " failed, " +
                   std::to_string(interrupted) + " interrupted.\n" + lines);
    const bool all_good = flashed > 0 && failed == 0 && interrupted == 0;
    return all_good ? 0 : 1;
}

}  // namespace

int run_station(const LineOptions& options) {
    // The image is checked once, with every check the console program makes
    // before device work; a refused one ends the program before any port.
    std::string fw_path;
    const flash::RunOutcome checked = flash::run_and_report([&] {
        flash::FlashConfig cfg = flash::load_cfg();
        flash::complete_baud_list(cfg);
        fw_path = flash::folded_absolute(flash::resolve_firmware_path(cfg, options.image));
        flash::check_firmware_image(fw_path);
        flash::check_esptool_available();
    });
    if (checked.kind != flash::RunOutcome::Kind::done) return 1;  // its message is on standard error
    Station station(options, fw_path);
    return station.run();
}

}  // namespace flash_line
