#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace flash_gui {

// Work the window's thread must never wait on (a record busy with a job's
// row for as long as its busy timeout), done on a thread of its own. Only
// the newest request is done: one that comes while another is under way
// replaces any still waiting.
template <typename Request>
class NewestRequestThread {
public:
    explicit NewestRequestThread(std::function<void(Request)> work) : work_(std::move(work)) {}
    // Waits for the request under way, skipping any that has not begun.
    ~NewestRequestThread() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            pending_.reset();
        }
        if (thread_.joinable()) thread_.join();
    }
    NewestRequestThread(const NewestRequestThread&) = delete;
    NewestRequestThread& operator=(const NewestRequestThread&) = delete;

    void request(Request request) {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        pending_ = std::move(request);
        if (working_) return;  // the thread under way takes it next
        working_ = true;
        if (thread_.joinable()) thread_.join();  // one that has said it is done, and only returns
        thread_ = std::thread([this] { work_all(); });
    }

private:
    void work_all() {
        for (;;) {
            std::optional<Request> next;
            {
                const std::lock_guard lock(mutex_);
                if (!pending_ || stopping_) {
                    working_ = false;
                    return;
                }
                next = std::move(pending_);
                pending_.reset();
            }
            work_(std::move(*next));
        }
    }

    std::function<void(Request)> work_;
    std::mutex mutex_;
    std::optional<Request> pending_;
    bool working_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace flash_gui
