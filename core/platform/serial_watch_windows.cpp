#include "platform/serial_watch.hpp"

#include "platform/interruption.hpp"
#include "platform/wide_text.hpp"

#include <thread>

#include <windows.h>

namespace flash {

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD STEP_MS = 50;
constexpr auto STEP = std::chrono::milliseconds(STEP_MS);
constexpr auto RESET_PULSE = std::chrono::milliseconds(100);

class PortHandle {
public:
    PortHandle() = default;
    explicit PortHandle(HANDLE handle) : handle_(handle) {}
    ~PortHandle() { reset(); }
    PortHandle(PortHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
    PortHandle& operator=(PortHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    PortHandle(const PortHandle&) = delete;
    PortHandle& operator=(const PortHandle&) = delete;

    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The texts of the POSIX watch where there is one, so that a missing port
// reads the same on both.
std::string open_error_text(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return "in use by another program";
        default:
            break;
    }
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? utf8_from_wide(std::wstring_view(text, length)) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "system error " + std::to_string(error) : message;
}

// "COM12" is reachable only as "\\.\COM12" once past COM9; the device
// namespace serves the low ones just as well.
std::wstring device_name(const std::string& port) {
    if (port.rfind("\\\\.\\", 0) == 0) return wide_from_utf8(port);
    return L"\\\\.\\" + wide_from_utf8(port);
}

PortHandle open_raw(const std::string& port, std::string& error) {
    // A COM port opens exclusively: nobody else can write through it while
    // it is watched, as the POSIX watch's lock has it.
    PortHandle handle(CreateFileW(device_name(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        error = open_error_text(GetLastError());
        return handle;
    }
    DCB mode{};
    mode.DCBlength = sizeof mode;
    if (GetCommState(handle.get(), &mode)) {
        mode.BaudRate = CBR_115200;
        mode.ByteSize = 8;
        mode.Parity = NOPARITY;
        mode.StopBits = ONESTOPBIT;
        mode.fBinary = TRUE;
        mode.fParity = FALSE;
        mode.fOutxCtsFlow = FALSE;
        mode.fOutxDsrFlow = FALSE;
        mode.fDsrSensitivity = FALSE;
        mode.fOutX = FALSE;
        mode.fInX = FALSE;
        mode.fErrorChar = FALSE;
        mode.fNull = FALSE;
        mode.fAbortOnError = FALSE;
        // Both lines low: EN and IO0 high, the chip left running until the
        // pulse below.
        mode.fDtrControl = DTR_CONTROL_DISABLE;
        mode.fRtsControl = RTS_CONTROL_DISABLE;
        SetCommState(handle.get(), &mode);
    }
    // A read returns what has come as soon as anything has, or nothing after
    // one step: the loop then looks at the deadline and the interruption.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = STEP_MS;
    timeouts.WriteTotalTimeoutConstant = STEP_MS;
    SetCommTimeouts(handle.get(), &timeouts);
    return handle;
}

// A bridge wires DTR to IO0 and RTS to EN: IO0 high, EN low for a moment,
// then the chip starts from flash. A port without control lines refuses
// them, and is read all the same.
void reset_into_app(HANDLE port) {
    EscapeCommFunction(port, CLRDTR);
    if (!EscapeCommFunction(port, SETRTS)) return;
    std::this_thread::sleep_for(RESET_PULSE);
    EscapeCommFunction(port, CLRRTS);
}

}  // namespace

SerialWatch watch_serial_port(const std::string& path, std::chrono::milliseconds deadline,
                              const std::function<bool(std::string_view)>& enough,
                              const std::function<std::string()>& relocate) {
    const auto until = Clock::now() + deadline;
    SerialWatch watch;
    PortHandle port = open_raw(path, watch.error);
    if (!port) return watch;
    watch.opened = true;
    watch.error.clear();
    reset_into_app(port.get());
    char buffer[4096];
    while (Clock::now() < until && pending_interruption() == 0 && !enough(watch.bytes)) {
        if (!port) {
            // Gone with the reset: try again in a moment.
            std::this_thread::sleep_for(STEP);
            std::string ignored;
            port = open_raw(path, ignored);
            if (!port && relocate) {
                const std::string moved = relocate();
                if (!moved.empty() && moved != path) port = open_raw(moved, ignored);
            }
            continue;
        }
        const auto asked = Clock::now();
        DWORD n = 0;
        if (!ReadFile(port.get(), buffer, sizeof buffer, &n, nullptr)) {
            port.reset();  // the device went away
            continue;
        }
        watch.bytes.append(buffer, n);
        if (n > 0) continue;
        // A port whose device went away may still answer reads, with nothing;
        // its state can no longer be read.
        DWORD errors = 0;
        if (!ClearCommError(port.get(), &errors, nullptr)) {
            port.reset();
            continue;
        }
        // A driver that ignores the timeouts answers at once: wait rather than spin.
        if (Clock::now() - asked < STEP / 2) std::this_thread::sleep_for(STEP);
    }
    return watch;
}

}  // namespace flash
