#include "fake_esptool_system.hpp"

#include "platform/digest.hpp"

#include <windows.h>

#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstdlib>

namespace fake_system {

void prepare_streams() {
    for (const int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
}

// Started with Ctrl-C ignored (a new process group), a process never hears
// it: nothing to leave alone here.
void catch_interrupting_signals(void (*handler)(int)) {
    for (const int signal : {SIGINT, SIGBREAK, SIGTERM}) std::signal(signal, handler);
}

void sleep_seconds(unsigned seconds) { Sleep(seconds * 1000); }

void kill_parent() {
    const DWORD self = GetCurrentProcessId();
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, parent)) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

// What a process that SIGTERM ended leaves on Windows: the C runtime's
// default action exits with 3.
void end_by_sigterm() {
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
    std::_Exit(3);
}

void fill_stdout() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    const bool pipe = SetNamedPipeHandleState(out, &mode, nullptr, nullptr) != 0;
    const std::string block(512, 'f');
    DWORD written = 0;
    while (WriteFile(out, block.data(), static_cast<DWORD>(block.size()), &written, nullptr) && written > 0) {
    }
    // The pipe is shared with the program that started us.
    mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    if (pipe) SetNamedPipeHandleState(out, &mode, nullptr, nullptr);
}

std::string open_descriptors() {
    std::string line;
    for (int fd = 0; fd < 1024; ++fd) {
        if (_get_osfhandle(fd) >= 0) line += " " + std::to_string(fd);
    }
    return line;
}

std::string md5_hex(const std::string& bytes) {
    const flash::Md5Digest digest = flash::md5(bytes);
    return flash::hex_digits(digest.data(), digest.size());
}

}  // namespace fake_system
