#include "central/outbox_sender.hpp"

#include "central/central_store.hpp"
#include "central/retry_pause.hpp"
#include "record/record_store.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

namespace flash {

namespace {

std::chrono::milliseconds renew_every(const OutboxSender::Settings& settings) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(settings.lease_expiry) / 10;
}

}  // namespace

OutboxSender::OutboxSender(Settings settings, std::function<void(const std::string&)> tell,
                           std::function<void(const CentralState&)> state)
    : settings_(std::move(settings)), tell_(std::move(tell)), state_(std::move(state)) {
    thread_ = std::thread([this] { run(); });
}

OutboxSender::~OutboxSender() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    network_stop_.raise();
    thread_.join();
}

void OutboxSender::wake() {
    {
        const std::lock_guard lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
}

bool OutboxSender::wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, pause, [this] { return stop_ || woken_; });
    woken_ = false;
    return !stop_;
}

void OutboxSender::run() {
    using Reach = CentralState::Reach;
    std::unique_ptr<CentralStore> central;
    CentralLimits limits = settings_.limits;
    limits.stop = &network_stop_;
    RetryPause pause(settings_.first_pause, settings_.longest_pause);
    CentralState state;
    long sent_since_outage = 0;
    const auto publish = [&](const CentralState& now) {
        if (now == state) return;
        state = now;
        if (state_) state_(state);
    };
    const auto waiting_now = [&](RecordStore& local) {
        std::string error;
        const long count = local.waiting_count(error);
        return error.empty() ? count : state.waiting;
    };
    // Waits out a retry's pause; a run's new row keeps the count current
    // meanwhile, but only the pause's end tries again. False when stopped.
    const auto rest = [&](std::chrono::milliseconds length, RecordStore& local) {
        const auto until = std::chrono::steady_clock::now() + length;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            if (!wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1))) {
                return false;
            }
            CentralState counted = state;
            counted.waiting = waiting_now(local);
            publish(counted);
        }
        return true;
    };
    // Said when it begins; `why` by value: it may be the error of the
    // connection this drops.
    const auto outage = [&](std::string why, RecordStore& local) {
        central.reset();  // a new connection next time
        {
            const std::lock_guard lock(mutex_);
            if (stop_) return false;  // the end cut the wait short: no outage
        }
        CentralState now = state;
        now.reason = why;
        now.waiting = waiting_now(local);
        if (state.reach != Reach::unreachable) {
            now.reach = Reach::unreachable;
            now.since = std::chrono::system_clock::now();
            sent_since_outage = 0;
            tell_("Central record unreachable: " + why + "; " + std::to_string(now.waiting) + " runs waiting");
        }
        publish(now);
        return rest(pause.next(), local);
    };
    while (true) {
        {
            const std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        std::error_code ec;
        // Leases are kept before the first run; rows only after it.
        if (settings_.lease > 0) std::filesystem::create_directories(settings_.record.parent_path(), ec);
        if (!std::filesystem::exists(settings_.record, ec) && settings_.lease == 0) {
            if (!wait(settings_.poll)) return;
            continue;
        }
        // Read-write: it marks what was sent.
        RecordStore local(settings_.record, /*create=*/true);
        std::string error;
        const std::vector<RecordStore::Waiting> waiting = local.waiting_rows(settings_.batch, error);
        const long unclaimed = settings_.lease > 0 ? static_cast<long>(local.unclaimed_leases(error).size()) : 0;
        const bool lease_more = settings_.lease > 0 && unclaimed < settings_.lease;
        const bool renew = settings_.lease > 0 && std::chrono::steady_clock::now() >= renewed_ + renew_every(settings_);
        // With nothing to do, an outage is still tried, so that its end is seen.
        if (!error.empty() || (waiting.empty() && !lease_more && !renew && state.reach != Reach::unreachable)) {
            // Never past a renewal: a lease the station cannot renew in time is one its runs stop taking.
            const auto until_renewal = std::chrono::duration_cast<std::chrono::milliseconds>(
                renewed_ + renew_every(settings_) - std::chrono::steady_clock::now());
            const auto pause_here = settings_.lease > 0 ? std::clamp(until_renewal, std::chrono::milliseconds(1), settings_.poll)
                                                        : settings_.poll;
            if (!wait(pause_here)) return;
            continue;
        }
        if (!central) central = std::make_unique<CentralStore>(settings_.url, limits);
        if (!central->usable()) {
            if (!outage(central->error(), local)) return;
            continue;
        }
        if (!waiting.empty()) {
            std::vector<RecordRow> rows;
            for (const auto& w : waiting) rows.push_back(w.row);
            // Without it every shared row sent would look used without its lease.
            if (holder_.empty()) holder_ = local.lease_holder(error);
            if (!error.empty()) {
                if (!wait(settings_.poll)) return;
                continue;
            }
            std::vector<std::string> not_leased;
            if (const std::string why = central->insert(settings_.station, rows, holder_, &not_leased); !why.empty()) {
                if (!outage(why, local)) return;
                continue;
            }
            if (!not_leased.empty()) {
                std::string serials;
                for (const std::string& serial : not_leased) serials += (serials.empty() ? "" : ", ") + serial;
                tell_("⚠️ Device values written here without this station's lease (the central record keeps them with "
                      "the station that has them; check the controllers written with them): " + serials);
            }
            std::vector<long> ids;
            for (const auto& w : waiting) ids.push_back(w.id);
            // Committed centrally: a row marked now is never sent again; one not
            // marked (the local record failing) is sent again, and kept once.
            local.mark_sent(ids);
            sent_since_outage += static_cast<long>(ids.size());
        }
        bool none_left = false;
        if (settings_.lease > 0) {
            if (const std::string why = tend_leases(*central, local, none_left); !why.empty()) {
                if (!outage(why, local)) return;
                continue;
            }
        }
        pause.reset();
        // Back once what waited when this round began has gone.
        if (waiting.size() < settings_.batch) {
            if (state.reach == Reach::unreachable) {
                tell_("Central record reachable again: " + std::to_string(sent_since_outage) + " waiting runs sent");
            }
            publish({Reach::reachable, {}, {}, waiting_now(local)});
        }
        if (none_left && waiting.empty() && !wait(settings_.poll)) return;  // none left for now
    }
}

std::string OutboxSender::tend_leases(CentralStore& central, RecordStore& local, bool& none_left) {
    std::string error;
    if (holder_.empty()) holder_ = local.lease_holder(error);
    if (!error.empty()) return {};  // the local record's trouble: looked at again after a pause
    const auto usable_for = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.lease_expiry) / 2;
    if (std::chrono::steady_clock::now() >= renewed_ + renew_every(settings_)) {
        const std::vector<std::string> renewable = local.renewable_leases(error);
        if (!error.empty()) return {};
        if (!renewable.empty()) {
            const std::vector<std::string> held = central.renew_leases(holder_, renewable, settings_.lease_expiry, error);
            if (!error.empty()) return error;
            // Not kept here: renewed again next time, the central lease
            // outlasting every renewal missed.
            (void)local.keep_leases(held, usable_for);
        }
        renewed_ = std::chrono::steady_clock::now();
    }
    const long unclaimed = static_cast<long>(local.unclaimed_leases(error).size());
    if (!error.empty() || unclaimed >= settings_.lease) return {};
    const std::vector<LeasedValues> leased = central.lease_values(settings_.values_file, settings_.station, holder_,
                                                                  settings_.lease - unclaimed, settings_.lease_expiry, error);
    if (!error.empty()) return error;
    none_left = leased.empty();
    if (none_left) return {};
    // Leased centrally, kept here; a lost answer leaves them leased to this
    // station, never to another, until their lease expires.
    if (const std::string why = local.add_leases(leased, usable_for); !why.empty()) {
        std::vector<std::string> serials;
        for (const LeasedValues& lease : leased) serials.push_back(lease.serial);
        const std::string not_back = central.release_values(holder_, serials);
        const std::string said = "The device values leased cannot be kept in the local record (" + why + "): " +
                                 (not_back.empty() ? std::string("given back")
                                                   : "not given back either (" + not_back +
                                                         "); they are free again once their lease expires");
        if (said != lease_said_) tell_(said);
        lease_said_ = said;
        none_left = true;  // a pause before the next try
    } else {
        lease_said_.clear();
    }
    return {};
}

std::string OutboxSender::give_back_leases(const Settings& settings) {
    if (settings.lease == 0) return {};
    std::error_code ec;
    if (!std::filesystem::exists(settings.record, ec)) return {};
    RecordStore local(settings.record, /*create=*/true);
    std::string error;
    // Marked here first, freed centrally after: a give-back cut short
    // leaves rows this station no longer takes, still leased to it (taken up
    // again at its next start, or free once their lease expires), never a
    // row free centrally and leased here.
    const std::vector<std::string> given = local.mark_given_back(error);
    if (!error.empty()) return error;
    const std::vector<std::string> kept = local.kept_leases(error);
    if (!error.empty()) return error;
    const std::string holder = local.lease_holder(error);
    if (!error.empty()) return error;
    // Tried even with nothing marked: a lease whose answer a stop cut off is
    // leased there and unknown here. Said only when something known stays.
    CentralStore central(settings.url, settings.limits);
    if (!central.usable()) return given.empty() ? std::string() : central.error();
    if (std::string why = central.release_all_but(holder, kept); !why.empty()) return given.empty() ? std::string() : why;
    if (given.empty()) return {};
    return local.drop_given_back(given);
}

}  // namespace flash
