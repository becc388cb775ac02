#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace flash {

class CentralStore;
class RecordStore;

// The station's one sender of its local record's waiting rows to the
// central database: on a thread of its own, oldest first, in batches,
// marking them sent only after the central commit. A database that cannot
// be reached is said once (`tell`), retried after a growing pause, and its
// return said too; nothing a run does ever waits for it.
class OutboxSender {
public:
    struct Settings {
        std::filesystem::path record;  // the local record
        std::string url;               // the central database (never shown with its password)
        std::string station;           // the name in every central row
        std::size_t batch = 500;
        std::chrono::milliseconds first_pause{1000}, longest_pause{60000};
        std::chrono::milliseconds poll{2000};  // how often it looks for rows when not woken
        // Device values shared by the stations: rows of `values_file` kept
        // leased ahead, `lease` of them no run has claimed; 0: none.
        std::string values_file;
        long lease = 0;
        // A lease not renewed for this long is free again centrally; the
        // sender renews this station's every tenth of it, and a run takes one
        // only within half of it since its last renewal.
        std::chrono::seconds lease_expiry{3600};
    };
    OutboxSender(Settings settings, std::function<void(const std::string&)> tell);
    // Stops after the batch in progress; the rows not sent wait for the next start.
    ~OutboxSender();
    OutboxSender(const OutboxSender&) = delete;
    OutboxSender& operator=(const OutboxSender&) = delete;

    // A row was added: look now.
    void wake();

    // At the station's end, its sender gone and no run going: the leased rows no run claimed go
    // back to the central record (kept for the next start when it cannot be
    // reached). The reason when they could not.
    static std::string give_back_leases(const Settings& settings);

private:
    void run();
    // Renews this station's leases when due and leases more when it holds
    // fewer than asked; the central record's failure, or empty.
    std::string tend_leases(CentralStore& central, RecordStore& local, bool& none_left);
    // Sleeps up to `pause`, less when woken or stopped; false when stopped.
    bool wait(std::chrono::milliseconds pause);

    Settings settings_;
    std::function<void(const std::string&)> tell_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false, woken_ = false;
    std::string holder_;  // the local record's name in the leases
    std::chrono::steady_clock::time_point renewed_{};  // none yet: due at once
    std::string lease_said_;  // the leases' trouble told, so that it is told once
    std::thread thread_;
};

}  // namespace flash
