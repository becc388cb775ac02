#include "station_engine.hpp"

#include "central_link.hpp"
#include "device_job.hpp"
#include "job_protocol.hpp"
#include "job_request.hpp"
#include "job_waiter.hpp"
#include "line_system.hpp"
#include "station_words.hpp"

#include "esptool/child_process.hpp"
#include "platform/interruption.hpp"
#include "platform/pipe.hpp"
#include "platform/port_lock.hpp"
#include "platform/run_context.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utc_time.hpp"
#include "plan/ports.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace flash_line {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LIST_PERIOD = std::chrono::milliseconds(500);
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(200);
// How long a controller's identity outlives its port: longer than a native
// USB port takes to come back after a reset.
constexpr auto IDENTITY_GRACE = std::chrono::seconds(3);
// How long a port stays left alone after another program's lock on it went:
// a job of an earlier station that outlived it starts the next esptool of
// its run only once the last one has ended, and its port is free between them.
constexpr auto HELD_GRACE = std::chrono::seconds(5);
struct Job {
    std::size_t view;  // index into the views
    std::unique_ptr<flash::ChildProcess> child;
    std::size_t key;       // its status stream's in the waiter
    bool watched = true;   // its status stream, until it has ended
    std::string buffer;
    std::optional<JobOutcome> outcome;  // once it has told how it ended
};

std::string log_name(const std::string& log_dir, const std::string& port) {
    const std::string stamp = flash::utc_text(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
    std::string name = port;
    for (auto& c : name) {
        if (c == '/') c = '_';
    }
    std::filesystem::path path = std::filesystem::path(log_dir) / (stamp + "-" + name + ".log");
    // Two runs on one port within a second get their own logs.
    for (int n = 2; std::filesystem::exists(path); ++n) {
        path = std::filesystem::path(log_dir) / (stamp + "-" + name + "-" + std::to_string(n) + ".log");
    }
    return path.string();
}

}  // namespace

class StationEngine::Impl {
public:
    Impl(const LineOptions& options, std::string fw_path, StationFrontEnd& front_end)
        : options_(options), fw_path_(std::move(fw_path)), front_end_(front_end) {}

    StationResult run();
    void stop() { waiter_.stop(); }

private:
    void list_ports();
    void start_waiting();
    bool start(std::size_t view);
    void read_status(Job& job, const JobWaiter::News& news);
    void handle_event(Job& job, const std::string& event);
    void reap(Job& job);
    void event(std::size_t view, const std::string& text) { front_end_.changed(views_, view, text); }
    void outcome_line(std::size_t view, const std::string& text) { front_end_.finished(views_, view, text); }
    bool interrupted() const { return stopping_ || flash::pending_interruption() != 0; }
    bool held_elsewhere(const std::string& port);
    void leave_held(std::size_t view);
    void stop_every_run();

    LineOptions options_;
    std::string fw_path_;
    StationFrontEnd& front_end_;
    // Its stop(), from any thread, ends the station as by Ctrl-C. Gone
    // after the jobs, whose ends end its streams.
    JobWaiter waiter_{[] { return flash::pending_interruption() != 0; }};
    std::size_t next_key_ = 0;
    bool stopping_ = false;
    bool values_used_up_ = false;  // every values row is taken: no run starts
    std::unique_ptr<CentralLink> central_;  // with --central
    std::vector<DeviceView> views_;
    std::vector<Job> jobs_;
    std::vector<std::size_t> waiting_;
    std::set<std::string> handled_;  // left alone until they disappear
    // The USB identity of each handled port, and identities whose last port
    // went away a moment ago: a controller that comes back under another
    // name (native USB after its reset) is the same controller.
    std::map<std::string, std::string> identity_of_;
    struct Gone {
        std::string port;
        Clock::time_point at;
    };
    std::map<std::string, Gone> gone_identities_;
    std::string list_error_;  // said once, until the list can be read again
    std::set<std::size_t> announced_;  // views said to wait for a slot
    bool listed_once_ = false;
    bool any_port_listed_ = false;
    // Ports another program holds, and when it was last seen to: left alone
    // until a while after it lets go. With --once each is said.
    std::map<std::string, Clock::time_point> held_;
};

void StationEngine::Impl::list_ports() {
    if (options_.once && listed_once_) return;
    listed_once_ = true;
    std::vector<flash::SerialPortInfo> ports;
    try {
        ports = flash::list_ports(options_.environment.list_ports);
    } catch (const std::exception& e) {
        const std::string error = std::string("Cannot list the serial ports: ") + e.what() + "\n";
        if (error != list_error_) front_end_.print(error);
        list_error_ = error;
        return;
    }
    if (!list_error_.empty()) front_end_.print("The serial ports can be listed again.\n");
    list_error_.clear();
    any_port_listed_ = any_port_listed_ || !ports.empty();
    std::set<std::string> now;
    for (const auto& port : ports) now.insert(port.device);
    // A port whose run is still waiting or going on keeps it, even while it
    // is gone from the list (a loose cable, a chip that re-enumerates after
    // its reset): a port never has two runs at once.
    std::set<std::string> busy;
    for (const auto& view : views_) {
        if (!view.finished()) busy.insert(view.port);
    }
    // A job that has told its outcome is going on until it is reaped: its
    // outcome line comes before its port leaves.
    for (const auto& job : jobs_) {
        if (job.watched) busy.insert(views_[job.view].port);
    }
    const auto at = Clock::now();
    for (auto it = gone_identities_.begin(); it != gone_identities_.end();) {
        it = at - it->second.at > IDENTITY_GRACE ? gone_identities_.erase(it) : std::next(it);
    }
    // A new port whose controller is one already handled, whose own port is
    // gone (still held by its run, or gone a moment ago), is that controller
    // come back: it gets no second run until it is unplugged.
    const auto comes_back = [&](const flash::SerialPortInfo& port, const std::string& identity) {
        if (identity.empty()) return false;
        // The same name back is a controller plugged in again (bridges can
        // share a serial number): only a new name is followed.
        if (const auto gone = gone_identities_.find(identity); gone != gone_identities_.end()) {
            return gone->second.port != port.device;
        }
        for (const auto& [held, its] : identity_of_) {
            if (its == identity && held != port.device && !now.count(held)) return true;
        }
        return false;
    };
    for (const auto& port : ports) {
        if (handled_.count(port.device)) continue;
        const std::string identity = flash::usb_identity(port);
        // A controller come back is left alone whoever holds its new port
        // (its own run's start check may).
        const bool back = comes_back(port, identity);
        if (!back && held_elsewhere(port.device)) continue;
        handled_.insert(port.device);
        if (!identity.empty()) identity_of_[port.device] = identity;
        if (back) continue;
        DeviceView view;
        view.port = port.device;
        views_.push_back(view);
        waiting_.push_back(views_.size() - 1);
    }
    // A port that went away may come back with the next controller.
    for (auto it = handled_.begin(); it != handled_.end();) {
        if (now.count(*it) || busy.count(*it)) {
            ++it;
            continue;
        }
        front_end_.port_left(*it);
        if (const auto identity = identity_of_.find(*it); identity != identity_of_.end()) {
            gone_identities_[identity->second] = {*it, at};
            identity_of_.erase(identity);
        }
        it = handled_.erase(it);
    }
}

// A port that another program holds (an esptool of a station that was
// killed while its job went on, a serial monitor) is not probed: the probe
// would reset the controller under it. It is looked at again at each listing.
bool StationEngine::Impl::held_elsewhere(const std::string& port) {
    const auto at = Clock::now();
    if (flash::held_by_a_lock(port)) {
        if (held_.insert_or_assign(port, at).second && options_.once) {
            front_end_.print(flash::shown_text(port) + ": held by another program, left alone\n");
        }
        return true;
    }
    const auto held = held_.find(port);
    if (held == held_.end()) return false;
    if (at - held->second < HELD_GRACE) return true;
    held_.erase(held);
    return false;
}

// esptool found the port locked at the probe (taken after the look at the
// table of locks, or on a system without one): its view goes quietly, and the
// port is left alone as one seen held.
void StationEngine::Impl::leave_held(std::size_t view_index) {
    DeviceView& view = views_[view_index];
    view.state = DeviceView::State::no_device;
    const bool said = held_.count(view.port) != 0;
    held_[view.port] = Clock::now();
    handled_.erase(view.port);
    identity_of_.erase(view.port);
    event(view_index, "");
    front_end_.port_left(view.port);
    if (options_.once && !said) front_end_.print(flash::shown_text(view.port) + ": held by another program, left alone\n");
}

void StationEngine::Impl::start_waiting() {
    if (values_used_up_) waiting_.clear();
    while (!waiting_.empty() && jobs_.size() < static_cast<std::size_t>(options_.jobs) && !interrupted()) {
        const std::size_t view = waiting_.front();
        waiting_.erase(waiting_.begin());
        if (!start(view)) {
            views_[view].state = DeviceView::State::failed;
            if (views_[view].cause.empty()) views_[view].cause = "the device job could not be started";
            outcome_line(view, flash::shown_text(views_[view].port) + ": ❌ " + views_[view].cause);
        }
    }
    for (const std::size_t view : waiting_) {
        if (announced_.insert(view).second) {
            event(view, flash::shown_text(views_[view].port) + ": waiting for a free slot");
        }
    }
}

bool StationEngine::Impl::start(std::size_t view_index) {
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
    JobRequest request;
    request.port = view.port;
    request.image = fw_path_;
    request.log = view.log;
    request.record = record_path(options_);
    request.boot_check = options_.boot_check;
    request.chain = options_.chain;
    request.station = station_of(options_);
    if (const auto& data = options_.device_data) {
        request.device_data = *data;
        // Shared through the central record: the runs take this station's leases.
        const bool shared = options_.central && !data->values_path.empty();
        request.device_data->leases_record = shared ? record_path(options_) : std::string();
        // Where a controller flashed at another station finds its row.
        if (shared) request.central = *options_.central;
    }
    name_status_stream(request, jobs_end.get());
    child_options.input = job_request_line(request) + "\n";
    const std::vector<std::string> arguments{DEVICE_RUN_OPTION};
    auto child = std::make_unique<flash::ChildProcess>(
        options_.job_program.empty() ? flash::running_executable().string() : options_.job_program, arguments,
        child_options);
    jobs_end.reset();  // the job holds the only writing end: its end is the pipe's
    if (!child->started()) {
        view.cause = "the device job could not be started: " + flash::spawn_error_text(child->spawn_error());
        return false;
    }
    const std::size_t key = next_key_++;
    waiter_.watch(key, std::move(status));
    jobs_.push_back({view_index, std::move(child), key, true, {}, {}});
    event(view_index, flash::shown_text(view.port) + ": probing");
    return true;
}

void StationEngine::Impl::handle_event(Job& job, const std::string& line) {
    DeviceView& view = views_[job.view];
    const std::string port = flash::shown_text(view.port);
    const std::optional<JobEvent> event_of = decode(line);
    if (!event_of) return;
    const JobEvent& told = *event_of;
    switch (told.kind) {
        case JobEvent::Kind::mac:
            view.mac = told.text;
            view.state = DeviceView::State::running;
            event(job.view, port + ": ESP device found, MAC " + flash::shown_text(told.text));
            break;
        case JobEvent::Kind::step: {
            const bool same = told.text == view.step && told.baud == view.baud;
            view.state = DeviceView::State::running;
            view.step = told.text;
            view.baud = told.baud;
            view.percent.clear();
            if (!same) event(job.view, port + ": " + told.text + " @ " + flash::shown_text(told.baud));
            break;
        }
        case JobEvent::Kind::progress:
            view.percent = flash::shown_text(told.text);
            event(job.view, "");
            break;
        case JobEvent::Kind::ended: {
            const JobOutcome& outcome = told.outcome;
            job.outcome = outcome;
            view.log_incomplete = outcome.log_incomplete;
            view.not_recorded = outcome.not_recorded;
            view.start_verdict = outcome.start_verdict;
            view.started_app = outcome.started_app;
            view.serial = outcome.serial;
            view.serial_again = outcome.serial_again;
            switch (outcome.verdict) {
                case JobOutcome::Verdict::no_device:
                    view.state = DeviceView::State::no_device;
                    break;
                case JobOutcome::Verdict::port_held:
                    break;  // its view goes once it is reaped
                case JobOutcome::Verdict::flashed:
                    view.state = DeviceView::State::flashed;
                    break;
                case JobOutcome::Verdict::failed:
                case JobOutcome::Verdict::refused:
                    view.state = DeviceView::State::failed;
                    view.cause = outcome.cause;
                    view.refused = outcome.verdict == JobOutcome::Verdict::refused;
                    break;
                case JobOutcome::Verdict::interrupted:
                    // Both slots verified: it is flashed, only its start went unwatched.
                    view.state = outcome.device_verified ? DeviceView::State::flashed : DeviceView::State::interrupted;
                    view.device_written = outcome.device_written;
                    view.start_interrupted = outcome.device_verified;
                    break;
            }
            break;
        }
    }
}

void StationEngine::Impl::read_status(Job& job, const JobWaiter::News& news) {
    if (news.ended) {
        reap(job);
        return;
    }
    job.buffer.append(news.bytes);
    for (auto end = job.buffer.find('\n'); end != std::string::npos; end = job.buffer.find('\n')) {
        handle_event(job, job.buffer.substr(0, end));
        job.buffer.erase(0, end + 1);
    }
}

void StationEngine::Impl::reap(Job& job) {
    job.watched = false;
    if (central_) central_->wake();  // its row is in the record now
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
    // How it ended, as it told it.
    const auto told = [&](JobOutcome::Verdict verdict) { return job.outcome && job.outcome->verdict == verdict; };
    if (exited && told(JobOutcome::Verdict::port_held)) {
        leave_held(job.view);
        return;
    }
    if (exited && told(JobOutcome::Verdict::no_device)) {
        view.state = DeviceView::State::no_device;
        outcome_line(job.view, port + ": no ESP device answered");
        return;
    }
    // Said once, after its outcome; no controller leaves half-provisioned.
    const bool used_up_now = exited && job.outcome && job.outcome->values_used_up && !values_used_up_;
    if (used_up_now) values_used_up_ = true;
    if (view.start_interrupted && signalled && interrupted()) {
        // Flashed and verified; the signal came during its start check.
    } else if (signalled && view.state != DeviceView::State::interrupted && interrupted()) {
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
    outcome_line(job.view, outcome_words(view));
    if (used_up_now && options_.device_data) {
        front_end_.print("No device values left in " + flash::shown_text(options_.device_data->values_path) +
                         ": nothing more is flashed.\n");
    }
}

// Every run in progress is told as Ctrl-C tells it: the job stops its
// esptool and says how far it had come.
void StationEngine::Impl::stop_every_run() {
    stopping_ = true;
    std::vector<const flash::ChildProcess*> running;
    for (const auto& job : jobs_) {
        if (job.child) running.push_back(job.child.get());
    }
    stop_jobs(running);
}

StationResult StationEngine::Impl::run() {
    // Every run in progress is interrupted as the console program's is:
    // the guard passes a signal on to every job.
    std::optional<flash::InterruptionGuard> guard;
    try {
        guard.emplace();
    } catch (const std::exception& e) {
        front_end_.print(std::string("Cannot catch interrupting signals: ") + e.what() + "\n");
        return {1, 0};
    }
    if (options_.central) {
        central_ = std::make_unique<CentralLink>(options_, front_end_, [this] { return interrupted(); });
        if (!central_->start()) return {1, 0};
    }

    auto next_list = Clock::now();
    auto next_redraw = Clock::now() + REDRAW_PERIOD;
    while (true) {
        if (!interrupted() && Clock::now() >= next_list) {
            list_ports();
            next_list = Clock::now() + LIST_PERIOD;
        }
        start_waiting();
        if (central_) central_->tell_news();
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.watched; }),
                    jobs_.end());
        if (jobs_.empty() && (interrupted() || (options_.once && waiting_.empty()))) break;

        // Once a signal has come only the jobs matter.
        const JobWaiter::Woken woken = waiter_.wait(std::min(next_list, next_redraw), !interrupted(), !stopping_);
        for (const JobWaiter::News& news : woken.news) {
            const auto job = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.key == news.key; });
            if (job != jobs_.end() && job->watched) read_status(*job, news);
        }
        if (woken.stopped) stop_every_run();
        if (Clock::now() >= next_redraw) {
            front_end_.tick(views_);
            next_redraw = Clock::now() + REDRAW_PERIOD;
        }
    }
    if (central_) central_->finish();
    // With --once, a run that ends with nothing found says so before the counts.
    const StationSummary summary = station_summary(views_, options_.once && !interrupted(), any_port_listed_);
    front_end_.print(summary.text);
    return {summary.status, flash::pending_interruption()};
}

StationEngine::StationEngine(const LineOptions& options, std::string fw_path, StationFrontEnd& front_end)
    : impl_(std::make_unique<Impl>(options, std::move(fw_path), front_end)) {}

StationEngine::~StationEngine() = default;

StationResult StationEngine::run() { return impl_->run(); }

void StationEngine::stop() { impl_->stop(); }

}  // namespace flash_line
