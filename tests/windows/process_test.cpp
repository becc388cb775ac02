/*
 * Drives process_helper.exe through flash::Process to check starting, argument quoting, chunked
 * reading of both output streams, exit statuses, the environment, which handles the child
 * inherits, ending whole process trees, and wait_any over many children. read_all calls
 * next_output until output_ended() is true, so the tests drain the pipes before calling wait.
 * Every blocking call takes a steady_clock deadline, so a broken child fails the test instead of
 * hanging it.
 */
#include "platform/process.hpp"
#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using flash::Process;

// Beside the test program, as the build puts it.
std::string helper() {
    // The helper is looked up beside the running test executable and handed to Process as a UTF-8
    // path.
    return flash::utf8_from_wide((flash::running_executable().parent_path() / "process_helper.exe").wstring());
}

Clock::time_point in_seconds(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

struct Output {
    std::string out, err;
};

// Everything it writes until both streams end; fails at the deadline.
Output read_all(Process& process) {
    Output output;
    // One deadline covers the whole read, not each chunk, so a child that keeps writing forever
    // still fails after 30 s.
    const auto deadline = in_seconds(30);
    while (!process.output_ended()) {
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "its output did not end within 30 s";
            break;
        }
        // next_output can return nothing when the deadline passes. A chunk is appended to err or
        // out according to its from_error flag.
        if (auto chunk = process.next_output(deadline)) (chunk->from_error ? output.err : output.out) += chunk->bytes;
    }
    return output;
}

// These options read the child's output so the tests can inspect it.
Process::Options reading() {
    Process::Options options;
    options.output = Process::Output::read;
    return options;
}

// Written in decimal, which is how the helper parses a handle value with wcstoull in base 10.
std::string handle_value(HANDLE handle) { return std::to_string(reinterpret_cast<std::uintptr_t>(handle)); }

TEST(WindowsProcess, ArgumentsArriveAsGiven) {
    // These cases cover the command-line quoting rules: an empty argument, embedded quotes, a lone
    // quote, trailing backslashes, runs of backslashes before a quote, a path with spaces, and
    // non-ASCII text.
    const std::vector<std::string> arguments = {
        "plain",           "two words", "",           "tab\there",
        "quote\"inside",   "\"",        "trailing\\", "trailing space \\",
        "back\\\\\"slash", "a\\\\b",    "Grüße 日本", "C:\\Program Files\\Dorvane X\\image 1.bin",
    };
    std::string expected;
    for (const std::string& argument : arguments) expected += argument + "\n";
    // As the system splits the command line, and as the C runtime's argv
    // has it under the UTF-8 manifest: what main() of ours reads.
    for (const char* mode : {"args", "crt-args"}) {
        std::vector<std::string> with_mode = {mode};
        with_mode.insert(with_mode.end(), arguments.begin(), arguments.end());
        Process process(helper(), with_mode, reading());
        ASSERT_TRUE(process.started()) << process.start_error();
        EXPECT_EQ(read_all(process).out, expected) << mode;
        // wait returns an optional exit status, which is compared to 0 only when the child ended
        // before the deadline.
        EXPECT_EQ(process.wait(in_seconds(30)), 0);
    }
}

// The crt-args round trip depends on the process code page being UTF-8, which this test checks
// directly.
TEST(WindowsManifest, TheCodePageIsUtf8) { EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8)); }

TEST(WindowsProcess, ExitStatusStreamsAndEnvironment) {
    {
        Process process(helper(), {"exit", "7"}, reading());
        ASSERT_TRUE(process.started()) << process.start_error();
        // Draining the output before waiting keeps the child from blocking on a full pipe.
        read_all(process);
        EXPECT_EQ(process.wait(in_seconds(30)), 7);
    }
    {
        Process process(helper(), {"streams"}, reading());
        const Output output = read_all(process);
        EXPECT_EQ(output.out, "out\n");
        EXPECT_EQ(output.err, "err\n");
        EXPECT_EQ(process.wait(in_seconds(30)), 0);
    }
    // Names are the same whatever their case: one entry, the new value.
    ASSERT_TRUE(SetEnvironmentVariableW(L"DORVANE_CASE", L"old"));
    struct Case {
        std::string name, expected;
    };
    for (const Case& c :
         {Case{"DORVANE_CASE", "new\n"}, Case{"DORVANE_VALUE", "wert ü\n"}, Case{"DORVANE_NEVER_SET", "(unset)\n"}}) {
        Process::Options options = reading();
        options.environment = {{"dorvane_case", "new"}, {"DORVANE_VALUE", "wert ü"}};
        Process process(helper(), {"env", c.name}, options);
        EXPECT_EQ(read_all(process).out, c.expected) << c.name;
        EXPECT_EQ(process.wait(in_seconds(30)), 0);
    }
    // Passing nullptr deletes the variable, so it does not leak into later tests.
    SetEnvironmentVariableW(L"DORVANE_CASE", nullptr);
}

TEST(WindowsProcess, OutputComesWhileItRuns) {
    wchar_t folder[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    const std::wstring go = std::wstring(folder) + L"dorvane-process-test-" + std::to_wstring(GetCurrentProcessId());
    // A file left over from an earlier run would let the helper finish at once, so it is removed
    // first.
    DeleteFileW(go.c_str());
    Process process(helper(), {"wait-for", flash::utf8_from_wide(go)}, reading());
    ASSERT_TRUE(process.started()) << process.start_error();
    const auto chunk = process.next_output(in_seconds(30));
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->bytes, "waiting\n");
    // While the helper is still polling for the file, a 100 ms wait must come back empty.
    EXPECT_FALSE(process.wait(Clock::now() + std::chrono::milliseconds(100)).has_value());
    // CREATE_NEW makes the file the helper polls for every 10 ms, which lets it exit.
    const HANDLE file = CreateFileW(go.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    read_all(process);
    EXPECT_EQ(process.wait(in_seconds(30)), 0);
    DeleteFileW(go.c_str());
}

// An inheritable handle of ours that is not the status stream never
// reaches the child: the pipe it writes to ends once our end is closed.
TEST(WindowsProcess, OnlyItsOwnHandlesReachIt) {
    // The stray pipe's handles are inheritable. If the child received stray_write, the pipe would
    // stay open after this process closes its own end.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE stray_read = nullptr, stray_write = nullptr;
    ASSERT_TRUE(CreatePipe(&stray_read, &stray_write, &inherited, 0));
    HANDLE status_read = nullptr, status_write = nullptr;
    // The status pipe is not inheritable, so Process itself must pass status_write to the child
    // for the "status" mode to reach it.
    ASSERT_TRUE(CreatePipe(&status_read, &status_write, nullptr, 0));

    Process::Options options = reading();
    options.status = reinterpret_cast<Process::NativeHandle>(status_write);
    Process process(helper(), {"status", handle_value(status_write), "hello"}, options);
    ASSERT_TRUE(process.started()) << process.start_error();
    // The sleeper runs for 60 s while stray_write is still open here. It would keep the pipe alive
    // if Process let stray handles through.
    Process sleeper(helper(), {"sleep"}, reading());
    ASSERT_TRUE(sleeper.started()) << sleeper.start_error();
    // Closing our write ends means the reads below end as soon as no child holds a copy.
    CloseHandle(status_write);
    CloseHandle(stray_write);

    char buffer[64];
    DWORD count = 0;
    std::string status;
    while (ReadFile(status_read, buffer, sizeof buffer, &count, nullptr) && count > 0) status.append(buffer, count);
    EXPECT_EQ(status, "hello");
    EXPECT_EQ(process.wait(in_seconds(30)), 0);
    // The status stream is not left inheritable after the start.
    DWORD available = 0;
    // PeekNamedPipe fails with ERROR_BROKEN_PIPE only when no write handle to the stray pipe
    // remains in any process.
    EXPECT_FALSE(PeekNamedPipe(stray_read, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(status_read);
    CloseHandle(stray_read);
}

TEST(WindowsProcess, WaitHasADeadlineAndEndStopsIt) {
    Process process(helper(), {"sleep"}, reading());
    ASSERT_TRUE(process.started()) << process.start_error();
    const auto asked = Clock::now();
    EXPECT_FALSE(process.wait(asked + std::chrono::milliseconds(200)).has_value());
    // The lower bound is 150 ms, not 200 ms, to allow for clock granularity.
    EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(150));
    process.end();
    // After end(), the child's exit status is 1.
    EXPECT_EQ(process.wait(in_seconds(30)), 1);
    read_all(process);
}

// What the child started goes with it: when it is ended, and when the
// object goes while it still runs.
TEST(WindowsProcess, ItsChildrenEndWithIt) {
    // The first round ends the child with end(). The second round only lets the Process object be
    // destroyed while the child runs. The grandchild must stop either way.
    for (const bool by_end : {true, false}) {
        HANDLE grandchild = nullptr;
        {
            Process process(helper(), {"tree"}, reading());
            ASSERT_TRUE(process.started()) << process.start_error();
            std::string line;
            const auto deadline = in_seconds(30);
            // The process id can arrive split across chunks, so chunks are collected until a
            // newline appears or the deadline passes.
            while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
                if (auto chunk = process.next_output(deadline)) line += chunk->bytes;
            }
            ASSERT_NE(line.find('\n'), std::string::npos) << "no process id from the helper";
            // SYNCHRONIZE is enough to wait on the grandchild. std::stoul reads the digits and
            // stops at the newline.
            grandchild = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(line)));
            ASSERT_NE(grandchild, nullptr);
            // A zero timeout returns WAIT_TIMEOUT, which confirms the grandchild is still running
            // before its parent is ended.
            EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
            if (by_end) {
                process.end();
                EXPECT_EQ(process.wait(in_seconds(30)), 1);
            }
        }
        // WAIT_OBJECT_0 within 30 s means the grandchild ended along with the child.
        EXPECT_EQ(WaitForSingleObject(grandchild, 30000), static_cast<DWORD>(WAIT_OBJECT_0))
            << (by_end ? "after end()" : "after the object went");
        CloseHandle(grandchild);
    }
}

// More children than one system wait takes (64): the one that ended is
// found in whichever group it is, and nothing is found while all run.
TEST(WindowsProcess, WaitAnyOverMoreThanOneGroup) {
    // 70 children fill more than one group of 64. Index 2 is in the first group and index 67
    // (COUNT - 3) is in the second.
    constexpr std::size_t COUNT = 70;
    for (const std::size_t ending : {std::size_t{2}, COUNT - 3}) {
        std::vector<std::unique_ptr<Process>> children;
        std::vector<Process*> all;
        for (std::size_t i = 0; i < COUNT; ++i) {
            const std::vector<std::string> arguments =
                i == ending ? std::vector<std::string>{"exit", "3"} : std::vector<std::string>{"sleep"};
            Process::Options quiet;
            quiet.output = Process::Output::discard;
            children.push_back(std::make_unique<Process>(helper(), arguments, quiet));
            ASSERT_TRUE(children.back()->started()) << children.back()->start_error();
            all.push_back(children.back().get());
        }
        // wait_any returns the index of the child that ended in all, not a pointer to it.
        EXPECT_EQ(Process::wait_any(all, in_seconds(60)), ending);
        EXPECT_EQ(children[ending]->wait(in_seconds(30)), 3);
        // With the ended child removed, only sleepers remain, so the next short wait must find
        // nothing.
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(ending));
        const auto asked = Clock::now();
        EXPECT_FALSE(Process::wait_any(all, asked + std::chrono::milliseconds(300)).has_value());
        // 250 ms allows for clock granularity against the 300 ms deadline.
        EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(250));
    }
}

TEST(WindowsProcess, AProgramThatIsNotThereDoesNotStart) {
    // A program that does not exist does not start. start_error gives "no such file", and waiting
    // on a process that never started returns no status.
    Process process(helper() + ".missing.exe", {}, reading());
    EXPECT_FALSE(process.started());
    EXPECT_EQ(process.start_error(), "no such file");
    EXPECT_FALSE(process.wait(in_seconds(1)).has_value());
}

}  // namespace
