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
    while (true) {
        {
            const std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        std::error_code ec;
        if (!std::filesystem::exists(settings_.record, ec)) {
            if (!wait(settings_.poll)) return;
            continue;
        }
        // Read-write: it marks what was sent. It exists: the first run made it.
        RecordStore local(settings_.record, /*create=*/true);
        std::string error;
        const std::vector<RecordStore::Waiting> waiting = local.waiting_rows(settings_.batch, error);
        if (!error.empty() || waiting.empty()) {
            if (!said.empty() && waiting.empty() && error.empty()) {
                tell_("Central record reachable again: " + std::to_string(sent_since_outage) + " waiting runs sent");
                said.clear();
            }
            if (!wait(settings_.poll)) return;
            continue;
        }
        if (!central) central = std::make_unique<CentralStore>(settings_.url);
        std::string why = central->usable() ? std::string() : central->error();
        if (why.empty()) {
            std::vector<RecordRow> rows;
            for (const auto& w : waiting) rows.push_back(w.row);
            why = central->insert(settings_.station, rows);
        }
        if (!why.empty()) {
            central.reset();  // a new connection next time
            if (said.empty()) {  // once an outage, whatever it says next
                tell_("Central record unreachable: " + why + "; " + std::to_string(local.waiting_count(error)) +
                      " runs waiting");
                said = why;
                sent_since_outage = 0;
            }
            if (!wait(pause)) return;
            pause = std::min(pause * 2, settings_.longest_pause);
            continue;
        }
        std::vector<long> ids;
        for (const auto& w : waiting) ids.push_back(w.id);
        // Committed centrally: a row marked now is never sent again; one not
        // marked (the local record failing) is sent again, and kept once.
        local.mark_sent(ids);
        sent_since_outage += static_cast<long>(ids.size());
        pause = settings_.first_pause;
    }
}

}  // namespace flash
