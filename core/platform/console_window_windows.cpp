/*
 * Holds a console window open only when this process alone uses it and both standard input and
 * output are the console. It prints a prompt and waits up to 15 minutes for Enter.
 */
#include "platform/console_window.hpp"

#include <windows.h>

#include <chrono>

namespace flash {

namespace {

constexpr auto LONGEST_HOLD = std::chrono::minutes(15);

bool is_console(HANDLE handle, DWORD& mode) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

void hold_own_console_window() {
    // A command prompt shares its console with the program: it stays.
    DWORD ids[2];
    // A count of 1 means no other process, such as a command prompt, shares the console.
    if (GetConsoleProcessList(ids, 2) != 1) return;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD in_mode = 0;
    DWORD out_mode = 0;
    // A redirected input or output is not a console, so nothing is held.
    if (!is_console(in, in_mode) || !is_console(out, out_mode)) return;
    static constexpr wchar_t PROMPT[] = L"Press Enter to close this window.\n";
    DWORD written = 0;
    // The length excludes the terminating null.
    WriteConsoleW(out, PROMPT, static_cast<DWORD>(sizeof PROMPT / sizeof PROMPT[0] - 1), &written, nullptr);
    // Discards keys pressed before the prompt, so they cannot close the window.
    FlushConsoleInputBuffer(in);
    const auto deadline = std::chrono::steady_clock::now() + LONGEST_HOLD;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waits only for the time left, and returns on timeout or failure.
        if (left.count() <= 0 || WaitForSingleObject(in, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) return;
        INPUT_RECORD records[16];
        DWORD count = 0;
        if (!ReadConsoleInputW(in, records, 16, &count)) return;
        for (DWORD i = 0; i < count; ++i) {
            const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
            // Only an Enter press ends the hold. Releases, other keys and other events keep it
            // waiting.
            if (records[i].EventType == KEY_EVENT && key.bKeyDown && key.wVirtualKeyCode == VK_RETURN) return;
        }
    }
}

}  // namespace flash
