#include "platform/sleep_inhibitor.hpp"

#include "platform/interruption.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

namespace flash {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WHO = "Dorvane X Flash Tool";
constexpr const char* WHY = "Writing firmware to a controller";
// Connecting, authenticating and the call together: sd-bus's own waits
// (90 s to authenticate, 25 s a call) must never hold a run up.
constexpr auto DEADLINE = std::chrono::seconds(2);
// How often a signal is looked for while the bus is quiet.
constexpr auto STEP = std::chrono::milliseconds(50);

struct Reply {
    bool done = false;
    int fd = -1;
};

int on_reply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& reply = *static_cast<Reply*>(userdata);
    reply.done = true;
    int fd = -1;
    if (!sd_bus_message_is_method_error(message, nullptr) && sd_bus_message_read(message, "h", &fd) >= 0) {
        // The message owns its descriptor; ours must not reach esptool.
        reply.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    return 0;
}

// The bus, its call and its slot, dropped on every way out without waiting
// for a peer that may never read.
struct Connection {
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_slot* slot = nullptr;
    ~Connection() {
        sd_bus_slot_unref(slot);
        sd_bus_message_unref(call);
        sd_bus_close_unref(bus);
    }
};

// Runs the bus until the reply has come, the deadline has passed or a
// signal has come, whichever is first.
void wait_for(Connection& connection, const Reply& reply, Clock::time_point deadline) {
    while (!reply.done && pending_interruption() == 0) {
        const int progress = sd_bus_process(connection.bus, nullptr);
        if (progress < 0) return;
        if (progress > 0) continue;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return;
        const auto step = std::min<Clock::duration>(left, STEP);
        if (sd_bus_wait(connection.bus, static_cast<std::uint64_t>(
                                            std::chrono::duration_cast<std::chrono::microseconds>(step).count())) < 0 &&
            pending_interruption() == 0) {
            return;
        }
    }
}

}  // namespace

SleepInhibitor::SleepInhibitor() {
    const auto deadline = Clock::now() + DEADLINE;
    Connection connection;
    // Opening starts the connection without waiting for it.
    if (sd_bus_open_system(&connection.bus) < 0) return;
    Reply reply;
    if (sd_bus_message_new_method_call(connection.bus, &connection.call, "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit") < 0 ||
        sd_bus_message_append(connection.call, "ssss", "sleep:idle", WHO, WHY, "block") < 0 ||
        sd_bus_call_async(connection.bus, &connection.slot, connection.call, on_reply, &reply,
                          std::chrono::duration_cast<std::chrono::microseconds>(DEADLINE).count()) < 0) {
        return;
    }
    wait_for(connection, reply, deadline);
    if (reply.fd >= 0) {
        handle_ = reply.fd;
        held_ = true;
    }
}

SleepInhibitor::~SleepInhibitor() {
    if (held_) ::close(static_cast<int>(handle_));
}

}  // namespace flash
