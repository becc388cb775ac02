#include "device_job.hpp"

#include "job_protocol.hpp"

#include "plan/config.hpp"
#include "device/device_info.hpp"
#include "device_data.hpp"
#include "line_system.hpp"
#include "plan/security_check.hpp"
#include "platform/run_id.hpp"
#include "esptool/commands.hpp"
#include "esptool/plain_output.hpp"
#include "esptool/progress.hpp"
#include "esptool/run_record.hpp"
#include "esptool/runner.hpp"
#include "explain/causes.hpp"
#include "device/firmware_image.hpp"
#include "device/flash_layout.hpp"
#include "plan/provision_plan.hpp"
#include "plan/session_chain.hpp"
#include "plan/session_run.hpp"
#include "plan/set_check.hpp"
#include "record/record_place.hpp"
#include "platform/interruption.hpp"
#include "report/output_sink.hpp"
#include "report/shown_text.hpp"
#include "plan/ports.hpp"
#include "plan/run.hpp"
#include "plan/run_outcome.hpp"
#include "platform/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace flash_line {

namespace {

// Nothing to show before the device has answered: a failed probe leaves
// no log behind. esptool's answer is kept all the same, for why it failed.
class QuietSink final : public flash::OutputSink {
public:
    void write(std::string_view, flash::OutputKind) override {}
    bool keeps_esptool_output() const override { return true; }
};

// esptool could not open the port because another program holds it.
bool port_was_held(const flash::Run& run) {
    const std::vector<flash::EsptoolAttempt> attempts = run.record().attempts();
    if (attempts.empty()) return false;
    const flash::FailureCause* cause = flash::find_failure_cause(attempts.back().lines);
    return cause && cause->name == "busy";
}

using Kind = JobEvent::Kind;
using Verdict = JobOutcome::Verdict;

void tell(int status_fd, const JobEvent& event) { flash::write_all(status_fd, encode(event) + "\n"); }

// The job's last line.
void tell_end(int status_fd, JobOutcome outcome) { tell(status_fd, JobEvent(std::move(outcome))); }
void tell_end(int status_fd, Verdict verdict, std::string cause = {}) {
    JobOutcome outcome;
    outcome.verdict = verdict;
    outcome.cause = std::move(cause);
    tell_end(status_fd, std::move(outcome));
}

// The run's log: every item, normal and error, as the console shows them,
// with esptool's output as plain text in the same file; every step and
// every progress figure go to the station as well.
class JobSink final : public flash::OutputSink {
public:
    explicit JobSink(int status_fd) : status_fd_(status_fd) {}

    void write(std::string_view text, flash::OutputKind) override {
        log(plain_.finish() + std::string(text) + "\n");
    }
    bool keeps_esptool_output() const override { return true; }
    bool writes_esptool_output() const override { return true; }
    void command_starting(std::string_view step, std::string_view baud) override {
        log(plain_.finish());
        step_ = step;
        baud_ = baud;
        tell(status_fd_, {Kind::step, step_, baud_});
        last_percent_.clear();
        pending_.clear();
    }
    // esptool's progress figures arrive inside long stretches that carriage
    // returns separate; only the newest one is told.
    void esptool_output(std::string_view bytes) override {
        log(plain_.feed(bytes));
        pending_.append(bytes);
        if (pending_.size() > 4096) pending_.erase(0, pending_.size() - 4096);
        const std::vector<flash::EsptoolProgress> updates = flash::progress_updates(pending_);
        if (updates.empty()) return;
        pending_.erase(0, updates.back().end);
        // Every update, so that no region of a session goes unseen however
        // the output arrives.
        for (const flash::EsptoolProgress& progress : updates) tell_progress(progress);
    }

    void session_regions(const std::vector<NamedRegion>& regions) override { regions_ = regions; }

    // What esptool printed last without a line break.
    void finish_log() { log(plain_.finish()); }

private:
    void log(const std::string& text) {
        if (!text.empty() && !flash::write_all(STDOUT_FILENO, text)) note_output_lost(errno);
    }

    void tell_progress(const flash::EsptoolProgress& progress) {
        // One session writes several regions: the one being written is the step.
        // An update names where the next block goes: at 100 % that is the
        // region's end, already the next region's start.
        const bool complete = progress.percent.starts_with("100");
        if (progress.address && *progress.address > 0 && step_ != region_of(*progress.address - (complete ? 1 : 0))) {
            step_ = region_of(*progress.address - (complete ? 1 : 0));
            tell(status_fd_, {Kind::step, step_, baud_});
            last_percent_.clear();
        }
        if (progress.percent != last_percent_) {
            last_percent_ = progress.percent;
            tell(status_fd_, {Kind::progress, progress.percent});
        }
    }

    // The session's region that holds `address`: the last to begin at or below it.
    std::string region_of(std::uint64_t address) const {
        const NamedRegion* holder = nullptr;
        for (const NamedRegion& region : regions_) {
            if (region.address <= address && (!holder || region.address > holder->address)) holder = &region;
        }
        return holder ? holder->name : flash::region_at(address);
    }

    int status_fd_;
    std::vector<NamedRegion> regions_;
    std::string step_, baud_;
    std::string pending_;
    std::string last_percent_;
    flash::PlainOutput plain_;
};

}  // namespace

int run_device_job(const JobRequest& request, int status_fd, const flash::RunEnvironment& environment) {
    const std::string& port = request.port;
    const std::string& log_path = request.log;
    const std::string& fw_path = request.image;
    const std::string& record_path = request.record;
    const std::optional<DeviceDataOptions>& device_data_options = request.device_data;
    // The station's pipe is for this process alone, not for its esptools.
    keep_from_children(status_fd);
    std::optional<flash::InterruptionGuard> guard;
    try {
        guard.emplace();
    } catch (const std::exception& e) {
        tell_end(status_fd, Verdict::failed, e.what());
        return 1;
    }
    // Read once, for both of the job's runs.
    const flash::FlashConfig read = flash::load_cfg(environment.place);
    flash::FlashConfig cfg = read;
    flash::complete_baud_list(cfg);
    cfg["boot_check"] = request.boot_check;  // the station's option, whatever version.json says
    cfg["security_check"] = true;    // a line meets controllers secured by their maker

    // The controller's sessions, chained from its first to its last.
    std::optional<flash::SessionChain> chain;
    if (request.chain && flash::configured_chain(cfg)) {
        chain = flash::SessionChain::at_first_rate(flash::baud_list_of(cfg));
    }

    std::optional<flash::FoundDevice> device;
    flash::FirmwareImage image;
    // A whole flash set, read and checked again as the station checked it.
    std::optional<flash::CheckedSet> set;
    bool held = false;
    {
        flash::Run run(environment, std::make_shared<QuietSink>(), read);
        const flash::RunOutcome probed = flash::run_and_report(run, [&] {
            if (flash::names_flash_set(fw_path)) {
                set = flash::check_flash_set(fw_path, device_data_options ? device_data_options->partition : "");
                image = set->app;
            } else {
                image = flash::check_firmware_image(fw_path);
            }
            // One session finds the controller and reads its security state.
            device = flash::probe_reading_security(run, port, image.chip_id, chain ? &*chain : nullptr);
            held = !device && port_was_held(run);
        });
        if (probed.kind == flash::RunOutcome::Kind::interrupted) {
            tell_end(status_fd, Verdict::interrupted);
            flash::end_by_interruption(probed.signal, false);
        }
        if (probed.kind != flash::RunOutcome::Kind::done) {
            tell_end(status_fd, Verdict::failed, flash::cause_in_one_line(probed));
            return 1;
        }
    }
    if (held) {
        tell_end(status_fd, Verdict::port_held);
        return PORT_HELD_STATUS;
    }
    if (!device) {
        tell_end(status_fd, Verdict::no_device);
        return NO_DEVICE_STATUS;
    }
    if (device->info.mac) tell(status_fd, {Kind::mac, *device->info.mac});

    // Written as the run goes, so that a crash leaves everything up to it.
    const int log = open_job_log(log_path);
    if (log < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) {
        tell_end(status_fd, Verdict::failed, "cannot write the log " + log_path);
        return 1;
    }
    ::close(log);
    const std::string run_id = flash::new_run_id();
    // Read again as the station checked it: the files are the station's.
    std::optional<DeviceData> device_data;
    if (device_data_options) {
        LoadedDeviceData loaded = load_device_data(*device_data_options, device->info.chip.value_or(""), false);
        if (!loaded.data) {
            tell_end(status_fd, Verdict::failed, loaded.error);
            return 1;
        }
        device_data = std::move(loaded.data);
    }
    std::optional<DeviceDataRun> data_run;
    std::optional<flash::DeviceRegion> data_region;
    if (device_data) {
        data_run.emplace(*device_data, record_path, run_id, request.central.value_or(""));
        data_region = flash::DeviceRegion{device_data->options.partition,
                                          [&](flash::Run& run, const flash::FoundDevice& found) { return data_run->make(run, found); }};
    }
    flash::RunOutcome outcome;
    const auto job_sink = std::make_shared<JobSink>(status_fd);
    std::optional<flash::SetProvision> provision;
    {
        flash::Run run(environment, job_sink, read);
        outcome = flash::run_and_report(run, [&] {
            if (set) {
                provision.emplace(cfg, *set, data_region ? data_region->name : std::string());
                flash::flash_found_device_in_one_session(run, cfg, provision->app_path(), image, *device,
                                                         data_region ? &*data_region : nullptr, &provision->session());
                return;
            }
            flash::flash_found_device_in_one_session(run, cfg, fw_path, image, *device, data_region ? &*data_region : nullptr);
        });
        job_sink->finish_log();
    }
    JobOutcome told;
    // A row something was written with is never given again.
    std::string unsettled;
    if (data_run) {
        unsettled = data_run->settle(outcome.device_written);
        if (!data_run->given_back().empty() &&
            !flash::write_all(STDOUT_FILENO, "🏷️ Device data: serial " + flash::shown_text(data_run->given_back()) +
                                                 " given back: nothing was written with it\n")) {
            job_sink->note_output_lost(errno);
        }
        // The row the controller holds now: the station shows it with the outcome, for its label.
        if (!data_run->serial().empty()) {
            told.serial = data_run->serial();
            told.serial_again = data_run->again();
        }
    }
    if (outcome.kind == flash::RunOutcome::Kind::failure &&
        !flash::write_all(STDERR_FILENO, outcome.message + "\n")) {
        job_sink->note_output_lost(errno);
    }
    // The verdict is the device's whatever the record says; the warning goes to the log as well.
    std::error_code ec;
    const std::string log_file = std::filesystem::absolute(log_path, ec).string();
    flash::RecordPlace place{"line", DORVANE_VERSION, ec ? log_path : log_file, flash::port_info_of(environment.list_ports, port)};
    place.run_id = run_id;
    place.station = request.station;
    if (data_run) place.device_data = data_run->recorded();
    if (set) place.provision = {flash::hex_digits(set->digest), provision ? provision->held().record : std::string()};
    std::string why = flash::record_run(record_path, outcome, place, /*make_folder=*/true);
    if (!unsettled.empty()) why += (why.empty() ? "" : "; ") + ("the values row's claim: " + unsettled);
    told.not_recorded = why;
    told.start_verdict = outcome.facts.start_verdict;
    if (outcome.facts.start_verdict == "started" && image.description) {
        told.started_app = image.description->project + " " + image.description->version;
    }
    // The verdict is the device's; the station says what the log lacks.
    if (const int error = job_sink->output_lost_error()) told.log_incomplete = flash::error_words(error);
    switch (outcome.kind) {
        case flash::RunOutcome::Kind::done:
            told.verdict = Verdict::flashed;
            tell_end(status_fd, told);
            return 0;
        case flash::RunOutcome::Kind::interrupted:
            told.verdict = Verdict::interrupted;
            told.device_written = outcome.device_written;
            told.device_verified = outcome.device_verified;
            tell_end(status_fd, told);
            flash::end_by_interruption(outcome.signal, outcome.device_written, outcome.device_verified);
        case flash::RunOutcome::Kind::failure:
        case flash::RunOutcome::Kind::fatal_stop:
            told.verdict = std::string_view(flash::record_outcome(outcome)) == "refused" ? Verdict::refused : Verdict::failed;
            told.cause = flash::cause_in_one_line(outcome);
            told.values_used_up = outcome.reason == flash::StopReason::device_values_used_up;
            tell_end(status_fd, told);
            return told.values_used_up ? VALUES_USED_UP_STATUS : 1;
    }
    return 1;
}

}  // namespace flash_line
