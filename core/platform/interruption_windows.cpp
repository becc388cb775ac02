#include "platform/interruption.hpp"

#include "platform/write_all.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace flash {

namespace {

// How the system ends a process whose console sent it Ctrl-C, Ctrl-Break or
// a close: what whoever started us sees.
constexpr UINT ENDED_BY_CONSOLE = 0xC000013A;
// A closing console or session ends the process once the handler returns,
// and at the latest after about five seconds: the run gets that long to
// stop its child and report.
constexpr DWORD CLOSE_GRACE_MS = 4500;

std::atomic<int> caught_signal{0};
std::atomic<pid_t> running_children[MAX_RUNNING_CHILDREN];
// Set once a signal has come: wakes a sleeping run on whichever thread it sleeps.
std::atomic<HANDLE> wake_event{nullptr};

int signal_of(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return SIGINT;
        case CTRL_BREAK_EVENT:
            return SIGBREAK;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return SIGTERM;
        default:
            return 0;
    }
}

// Runs on a thread the system starts for it. Ctrl-Break and a closing
// console or session reach every process attached to the console, our
// children included, as a terminal's signal reaches its process group.
// Ctrl-C does not reach a child in a process group of its own (as Process
// starts them): it gets the Ctrl-Break that such a group can be sent.
BOOL WINAPI on_console_event(DWORD event) {
    const int signal = signal_of(event);
    if (signal == 0) return FALSE;
    int none = 0;
    caught_signal.compare_exchange_strong(none, signal);
    if (event == CTRL_C_EVENT) {
        for (auto& child : running_children) {
            const pid_t id = child.load();
            if (id > 0) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(id));
        }
    }
    if (const HANDLE event_handle = wake_event.load()) SetEvent(event_handle);
    if (signal == SIGTERM) Sleep(CLOSE_GRACE_MS);
    return TRUE;
}

}  // namespace

InterruptionGuard::InterruptionGuard() {
    caught_signal = 0;
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Without it a signal could not cut a retry pause short.
    if (event == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot make the event that interruptions wake a run by");
    }
    wake_event = event;
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        const auto error = static_cast<int>(GetLastError());
        wake_event = nullptr;
        CloseHandle(event);
        throw std::system_error(error, std::system_category(), "cannot catch interruptions");
    }
}

InterruptionGuard::~InterruptionGuard() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    if (const HANDLE event = wake_event.exchange(nullptr)) CloseHandle(event);
}

int pending_interruption() { return caught_signal.load(); }

void stop_if_interrupted() {
    if (const int signal = pending_interruption()) throw RunInterrupted(signal);
}

void sleep_unless_interrupted(std::chrono::milliseconds duration) {
    const HANDLE event = wake_event.load();
    if (event == nullptr) {
        Sleep(static_cast<DWORD>(duration.count() < 0 ? 0 : duration.count()));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!pending_interruption()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        WaitForSingleObject(event, static_cast<DWORD>(left.count()));
    }
}

// The children a Ctrl-C is passed on to.
void add_running_child(pid_t pid) {
    for (auto& slot : running_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) break;
    }
}

void remove_running_child(pid_t pid) {
    for (auto& slot : running_children) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) break;
    }
}

// Nothing to poll on Windows: a caller checks pending_interruption instead.
int interruption_wake_fd() { return -1; }

// Every interruption ends a Windows process the same way.
void end_by_signal(int) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), ENDED_BY_CONSOLE);
    ExitProcess(ENDED_BY_CONSOLE);
}

}  // namespace flash
