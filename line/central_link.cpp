/*
 * Links a station to the central record through an OutboxSender built from the line options. The
 * sender's callbacks only queue its words and state changes under sender_mutex_, and tell_news
 * passes them to the front end on the caller's thread. start may wait up to 10 s for the local
 * record to hold an unclaimed lease. finish waits up to 5 s for waiting runs to be sent, destroys
 * the sender, gives unused leases back and says what still waits. Every wait ends early once
 * `interrupted_` is true.
 */
#include "central_link.hpp"

#include "device_data.hpp"

#include "platform/interruption.hpp"
#include "record/record_store.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace flash_line {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

CentralLink::CentralLink(const LineOptions& options, StationFrontEnd& front_end, std::function<bool()> interrupted)
    : options_(options), front_end_(front_end), interrupted_(std::move(interrupted)) {}

CentralLink::~CentralLink() = default;

bool CentralLink::start() {
    flash::OutboxSender::Settings settings;
    settings.record = record_path(options_);
    settings.url = *options_.central;
    settings.station = station_of(options_);
    // Lease settings reach the sender only with a shared values file; otherwise settings.lease
    // keeps the Settings default.
    if (options_.device_data && !options_.device_data->values_path.empty()) {
        settings.values_file = shared_values_name(options_.device_data->values_path);
        settings.lease = options_.lease;
        settings.lease_expiry = std::chrono::seconds(options_.lease_expiry);
    }
    sender_settings_ = settings;
    sender_ = std::make_unique<flash::OutboxSender>(
        settings,
        [this](const std::string& text) {
            const std::lock_guard lock(sender_mutex_);
            sender_news_.push_back({text, {}});
        },
        [this](const flash::CentralState& state) {
            const std::lock_guard lock(sender_mutex_);
            sender_news_.push_back({{}, state});
        });
    // When no lease is asked for, start succeeds at once.
    return settings.lease <= 0 || wait_for_leases();
}

void CentralLink::wake() {
    if (sender_) sender_->wake();
}

void CentralLink::tell_news() {
    std::vector<SenderNews> news;
    {
        const std::lock_guard lock(sender_mutex_);
        news.swap(sender_news_);
    }
    // A server's own words among them: escaped, as every outside text.
    for (const SenderNews& told : news) {
        // central_state_ keeps the last state told, which finish reads to see an earlier outage.
        if (told.words.empty()) {
            central_state_ = told.state;
            front_end_.central_state(told.state);
        } else {
            front_end_.central_said(flash::shown_text(told.words));
        }
    }
}

bool CentralLink::wait_for_leases() {
    // Polls every 50 ms: for example, a lease that appears after 3 s ends the wait then, with
    // true.
    const auto until = Clock::now() + std::chrono::seconds(10);
    std::string error;
    while (!interrupted_() && Clock::now() < until) {
        // Existence is checked first because the store is opened with create false.
        if (std::filesystem::exists(sender_settings_.record)) {
            const flash::RecordStore local(sender_settings_.record, /*create=*/false);
            if (local.usable() && !local.unclaimed_leases(error).empty()) return true;
        }
        flash::sleep_unless_interrupted(std::chrono::milliseconds(50));
    }
    // Pending news is told first, so a cause such as an unreachable record shows before the
    // refusal.
    tell_news();
    front_end_.print("No device values are leased to this station (the central record has none left, or cannot be "
                     "reached): nothing is flashed.\n");
    sender_.reset();
    return false;
}

void CentralLink::finish() {
    if (!sender_) return;
    const auto until = Clock::now() + std::chrono::seconds(5);
    std::string error;
    long waiting = 0;
    sender_->wake();
    while (!interrupted_()) {
        const flash::RecordStore local(record_path(options_), /*create=*/false);
        // An unusable record counts as nothing waiting.
        waiting = local.usable() ? local.waiting_count(error) : 0;
        // An outage, said now or before: its rows wait for the next start.
        bool told = central_state_.reach == flash::CentralState::Reach::unreachable;
        {
            const std::lock_guard lock(sender_mutex_);
            for (const SenderNews& news : sender_news_) {
                told = told || !news.words.empty() || news.state.reach == flash::CentralState::Reach::unreachable;
            }
        }
        // Once an outage is told, waiting longer would not send these rows, so the loop ends.
        if (waiting == 0 || told || Clock::now() >= until) break;
        flash::sleep_unless_interrupted(std::chrono::milliseconds(50));
    }
    sender_.reset();  // at once, even in the middle of a wait on the server
    // Told after the sender is destroyed, so news it queued while stopping is told too.
    tell_news();
    // No run goes now: what this station leased and did not use goes back,
    // within what is left of the wait, or a moment when a signal ends it.
    flash::OutboxSender::Settings giving_back = sender_settings_;
    // For example, finishing 4.5 s into the wait gives max(5 s mark, 1 s from now), so the
    // give-back still has 1 s, not 0.5 s.
    giving_back.limits.until = interrupted_() ? Clock::now() + std::chrono::milliseconds(500)
                                              : std::max(until, Clock::now() + std::chrono::seconds(1));
    if (const std::string why = flash::OutboxSender::give_back_leases(giving_back); !why.empty()) {
        front_end_.print("The leased device values stay with this station for its next start: " + flash::shown_text(why) + "\n");
    }
    // Counted again after the give-back, for the number reported.
    if (const flash::RecordStore local(record_path(options_), /*create=*/false); local.usable()) {
        waiting = local.waiting_count(error);
    }
    if (waiting > 0) {
        front_end_.print(std::to_string(waiting) + " runs wait for the central record; they are sent at the next start.\n");
    }
}

}  // namespace flash_line
