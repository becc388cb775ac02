#pragma once

#include "central/central_connection.hpp"
#include "central/socket_wait.hpp"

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
// What a station knows of the central record, for a front end to show as
// a state rather than as a message that grows stale.
struct CentralState {
    enum class Reach { untried, reachable, unreachable };
    Reach reach = Reach::untried;
    std::chrono::system_clock::time_point since;  // when the outage began
    std::string reason;                           // the outage's latest, in one line
    long waiting = 0;                             // runs in the local record not sent yet
    bool operator==(const CentralState&) const = default;
};

// The station's one sender of its local record's waiting rows to the
// central database: on a thread of its own, oldest first, in batches,
// marking them sent only after the central commit. Each outage is said when
// it begins and when it ends (`tell`), retried after a pause that grows to
// 10 s at most; `state` hears every change, the waiting runs' count too.
// Every wait on the network has a deadline, and the sender's end ends the
// wait in progress at once; nothing a run does ever waits for it.
class OutboxSender {
public:
    struct Settings {
        std::filesystem::path record;  // the local record
        std::string url;               // the central database (never shown with its password)
        std::string station;           // the name in every central row
        std::size_t batch = 500;
        std::chrono::milliseconds first_pause{1000}, longest_pause{10000};
        std::chrono::milliseconds poll{2000};  // how often it looks for rows when not woken
        // Device values shared by the stations: rows of `values_file` kept
        // leased ahead, `lease` of them no run has claimed; 0: none.
        std::string values_file;
        long lease = 0;
        // A lease not renewed for this long is free again centrally; the
        // sender renews this station's every tenth of it, and a run takes one
        // only within half of it since its last renewal.
        std::chrono::seconds lease_expiry{3600};
        // A stalled server is an outage: said within connect, or answer and a second.
        CentralLimits limits{std::chrono::seconds(5), std::chrono::seconds(4)};
    };
    OutboxSender(Settings settings, std::function<void(const std::string&)> tell,
                 std::function<void(const CentralState&)> state = {});
    // Stops at once, a wait on the server in progress too; the rows not sent
    // wait for the next start.
    ~OutboxSender();
    OutboxSender(const OutboxSender&) = delete;
    OutboxSender& operator=(const OutboxSender&) = delete;

    // A row was added: look now.
    void wake();

    // At the station's end, its sender gone and no run going: the leased rows no run claimed go
    // back to the central record (kept for the next start when it cannot be
    // reached within `settings.limits`). The reason when they could not.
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
    std::function<void(const CentralState&)> state_;
    WaitStop network_stop_;  // raised at the end: a wait on the network ends
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false, woken_ = false;
    std::string holder_;  // the local record's name in the leases
    std::chrono::steady_clock::time_point renewed_{};  // none yet: due at once
    std::string lease_said_;  // the leases' trouble told, so that it is told once
    std::thread thread_;
};

}  // namespace flash
