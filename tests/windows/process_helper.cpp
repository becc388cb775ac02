// A small Windows program for the process tests: what a child sees, by
// the system's own means (CommandLineToArgvW, not the C runtime's argv).
//   args                   each argument on a line of its own, UTF-8
//   crt-args               the same from the C runtime's argv (the manifest's code page)
//   exit N                 exits with N
//   env NAME               NAME's value, or "(unset)"
//   streams                "out" on standard output, "err" on standard error
//   handle VALUE           whether a handle of that value is open here
//   status VALUE TEXT      writes TEXT to the handle of that value
//   wait-for FILE          "waiting", then waits (10 s at most) for FILE
//   tree                   starts itself with "sleep", prints that one's id, sleeps
//   sleep                  sleeps 60 s
//   stdin                  copies its standard input to standard output
//   ctrl-c                 "waiting", then waits (10 s at most) for Ctrl-C
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(size) - 1);
    return narrow;
}

void write(HANDLE to, const std::string& text) {
    DWORD written = 0;
    WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void out(const std::string& text) { write(GetStdHandle(STD_OUTPUT_HANDLE), text); }

HANDLE handle_of(const wchar_t* value) { return reinterpret_cast<HANDLE>(std::wcstoull(value, nullptr, 10)); }

}  // namespace

int main(int crt_count, char** crt_argv) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"args") {
        for (int i = 2; i < count; ++i) out(utf8(argv[i]) + "\n");
    } else if (mode == L"crt-args") {
        for (int i = 2; i < crt_count; ++i) out(std::string(crt_argv[i]) + "\n");
    } else if (mode == L"exit" && count == 3) {
        return std::wcstol(argv[2], nullptr, 10);
    } else if (mode == L"env" && count == 3) {
        wchar_t value[1024];
        const DWORD length = GetEnvironmentVariableW(argv[2], value, 1024);
        out(length == 0 || length >= 1024 ? std::string("(unset)\n") : utf8(value) + "\n");
    } else if (mode == L"streams") {
        out("out\n");
        write(GetStdHandle(STD_ERROR_HANDLE), "err\n");
    } else if (mode == L"handle" && count == 3) {
        DWORD flags = 0;
        out(GetHandleInformation(handle_of(argv[2]), &flags) ? "open\n" : "closed\n");
    } else if (mode == L"status" && count == 4) {
        write(handle_of(argv[2]), utf8(argv[3]));
    } else if (mode == L"wait-for" && count == 3) {
        out("waiting\n");
        for (int i = 0; i < 1000 && GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
    } else if (mode == L"tree") {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            return 101;
        }
        out(std::to_string(info.dwProcessId) + "\n");
        Sleep(60000);
    } else if (mode == L"sleep") {
        Sleep(60000);
    } else if (mode == L"stdin") {
        char buffer[4096];
        DWORD count = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) && count > 0) {
            out(std::string(buffer, count));
        }
    } else if (mode == L"ctrl-c") {
        out("waiting\n");
        Sleep(10000);
        return 3;
    } else {
        return 100;
    }
    return 0;
}
