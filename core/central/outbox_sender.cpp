#include "central/outbox_sender.hpp"

#include "central/central_store.hpp"
#include "record/record_store.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

namespace flash {

OutboxSender::OutboxSender(Settings settings, std::function<void(const std::string&)> tell)
    : settings_(std::move(settings)), tell_(std::move(tell)), thread_([this] { run(); }) {}

OutboxSender::~OutboxSender() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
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
    std::unique_ptr<CentralStore> central;
    std::chrono::milliseconds pause = settings_.first_pause;
    std::string said;  // the outage told, so that it is told once
    long sent_since_outage = 0;
    // `why` by value: it may be the error of the connection this drops.
    const auto outage = [&](std::string why, RecordStore& local) {
        central.reset();  // a new connection next time
        if (said.empty()) {  // once an outage, whatever it says next
            std::string error;
            tell_("Central record unreachable: " + why + "; " + std::to_string(local.waiting_count(error)) +
                  " runs waiting");
            said = why;
            sent_since_outage = 0;
        }
        const bool going_on = wait(pause);
        pause = std::min(pause * 2, settings_.longest_pause);
        return going_on;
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
        if (!error.empty() || (waiting.empty() && !lease_more)) {
            if (!said.empty() && waiting.empty() && error.empty()) {
                tell_("Central record reachable again: " + std::to_string(sent_since_outage) + " waiting runs sent");
                said.clear();
            }
            if (!wait(settings_.poll)) return;
            continue;
        }
        if (!central) central = std::make_unique<CentralStore>(settings_.url);
        if (!central->usable()) {
            if (!outage(central->error(), local)) return;
            continue;
        }
        if (!waiting.empty()) {
            std::vector<RecordRow> rows;
            for (const auto& w : waiting) rows.push_back(w.row);
            if (const std::string why = central->insert(settings_.station, rows); !why.empty()) {
                if (!outage(why, local)) return;
                continue;
            }
            std::vector<long> ids;
            for (const auto& w : waiting) ids.push_back(w.id);
            // Committed centrally: a row marked now is never sent again; one not
            // marked (the local record failing) is sent again, and kept once.
            local.mark_sent(ids);
            sent_since_outage += static_cast<long>(ids.size());
        }
        if (lease_more) {
            const auto leased = central->lease_values(settings_.values_file, settings_.station,
                                                      settings_.lease - unclaimed, error);
            if (!error.empty()) {
                if (!outage(error, local)) return;
                continue;
            }
            // Leased centrally, kept here: a lost answer leaves them leased to
            // this station, never to another.
            local.add_leases(leased);
            if (leased.empty() && waiting.empty() && !wait(settings_.poll)) return;  // none left for now
        }
        pause = settings_.first_pause;
    }
}

std::string OutboxSender::give_back_leases(const Settings& settings) {
    if (settings.lease == 0) return {};
    std::error_code ec;
    if (!std::filesystem::exists(settings.record, ec)) return {};
    RecordStore local(settings.record, /*create=*/true);
    std::string error;
    const std::vector<std::string> unclaimed = local.unclaimed_leases(error);
    if (!error.empty() || unclaimed.empty()) return error;
    CentralStore central(settings.url);
    if (!central.usable()) return central.error();
    if (std::string why = central.release_values(settings.station, unclaimed); !why.empty()) return why;
    local.drop_leases(unclaimed, error);
    return error;
}

}  // namespace flash
