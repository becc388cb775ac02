#include "esptool/child_process.hpp"
#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using flash::ChildProcess;
using flash::OutputTail;

std::filesystem::path here() { return flash::running_executable().parent_path(); }

std::string helper() { return flash::utf8_from_wide((here() / "process_helper.exe").wstring()); }

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Our standard output and error go to files for the object's lifetime, so
// what a child's output passed on to them can be read back.
class CapturedStreams {
public:
    CapturedStreams() {
        std::filesystem::create_directories(folder_);
        for (int fd : {1, 2}) {
            saved_[fd - 1] = _dup(fd);
            const int file = _wopen((folder_ / (fd == 1 ? L"out" : L"err")).c_str(),
                                    _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
            _dup2(file, fd);
            _close(file);
        }
    }
    ~CapturedStreams() {
        restore();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // Our own streams again; what was written stays readable.
    void restore() {
        for (int fd : {1, 2}) {
            if (saved_[fd - 1] < 0) continue;
            _dup2(saved_[fd - 1], fd);
            _close(saved_[fd - 1]);
            saved_[fd - 1] = -1;
        }
    }
    std::string out() const { return file_text(folder_ / "out"); }
    std::string err() const { return file_text(folder_ / "err"); }

private:
    std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("child-streams-" + std::to_string(GetCurrentProcessId()));
    int saved_[2] = {-1, -1};
};

struct Finished {
    int status = 0;
    bool waited = false;
    std::vector<std::string> lines;
};

Finished run(const std::vector<std::string>& args, const ChildProcess::Options& options,
             const std::string& program = helper()) {
    ChildProcess child(program, args, options);
    EXPECT_TRUE(child.started()) << "spawn error " << child.spawn_error();
    Finished finished;
    OutputTail tail;
    finished.status = child.finish(tail, finished.waited);
    finished.lines = tail.lines();
    return finished;
}

ChildProcess::Options kept(bool pass_on) {
    ChildProcess::Options options;
    options.keep_output = true;
    options.pass_on = pass_on;
    return options;
}

TEST(WindowsChildProcess, KeptOutputIsPassedOnUnchangedUnlessToldNot) {
    for (const bool pass_on : {true, false}) {
        CapturedStreams streams;
        const Finished finished = run({"streams"}, kept(pass_on));
        streams.restore();
        EXPECT_EQ(finished.status, 0);
        EXPECT_TRUE(finished.waited);
        const std::vector<std::string> both = {"out", "err"};
        const std::vector<std::string> reversed = {"err", "out"};
        EXPECT_TRUE(finished.lines == both || finished.lines == reversed) << joined(finished.lines);
        EXPECT_EQ(streams.out(), pass_on ? "out\n" : "");
        EXPECT_EQ(streams.err(), pass_on ? "err\n" : "");
    }
}

TEST(WindowsChildProcess, ListenerHearsTheOutputAndWithWritesAloneWritesIt) {
    for (const bool writes : {false, true}) {
        CapturedStreams streams;
        std::string heard;
        ChildProcess::Options options = kept(true);
        options.on_output = [&heard](std::string_view bytes) { heard += bytes; };
        options.on_output_writes = writes;
        const Finished finished = run({"args", "Grüße", "two words"}, options);
        streams.restore();
        EXPECT_EQ(heard, "Grüße\ntwo words\n");
        EXPECT_EQ(joined(finished.lines), "Grüße\ntwo words\n");
        EXPECT_EQ(streams.out(), writes ? "" : "Grüße\ntwo words\n");
    }
}

TEST(WindowsChildProcess, OutputNotKeptGoesToOurStreamsOrTheNullDevice) {
    for (const bool discard : {false, true}) {
        CapturedStreams streams;
        ChildProcess::Options options;
        options.discard_output = discard;
        const Finished finished = run({"streams"}, options);
        streams.restore();
        EXPECT_TRUE(finished.lines.empty());
        EXPECT_EQ(streams.out(), discard ? "" : "out\n");
        EXPECT_EQ(streams.err(), discard ? "" : "err\n");
    }
}

TEST(WindowsChildProcess, ExitStatusAndCtrlCAsItsSignal) {
    EXPECT_EQ(run({"exit", "7"}, kept(false)).status, 7);
    // 0xC000013A: how Windows ends a process by Ctrl-C.
    EXPECT_EQ(run({"exit", "-1073741510"}, kept(false)).status, -SIGINT);
}

TEST(WindowsChildProcess, InputTextIsItsStandardInputAndOtherwiseTheNullDevice) {
    ChildProcess::Options options = kept(false);
    options.input = "first line\nsecond, ünïcode\n";
    EXPECT_EQ(joined(run({"stdin"}, options).lines), "first line\nsecond, ünïcode\n");
    EXPECT_TRUE(run({"stdin"}, kept(false)).lines.empty());
}

TEST(WindowsChildProcess, EnvironmentEntriesOverTheInheritedOneAndUnbufferedPython) {
    SetEnvironmentVariableW(L"DORVANE_TEST_INHERITED", L"from us");
    ChildProcess::Options options = kept(false);
    options.environment = {"DORVANE_TEST_GIVEN=given=value"};
    EXPECT_EQ(joined(run({"env", "DORVANE_TEST_GIVEN"}, options).lines), "given=value\n");
    EXPECT_EQ(joined(run({"env", "DORVANE_TEST_INHERITED"}, options).lines), "from us\n");
    EXPECT_EQ(joined(run({"env", "PYTHONUNBUFFERED"}, options).lines), "1\n");
    options.environment = {"PYTHONUNBUFFERED=0"};
    EXPECT_EQ(joined(run({"env", "PYTHONUNBUFFERED"}, options).lines), "0\n");
    SetEnvironmentVariableW(L"DORVANE_TEST_INHERITED", nullptr);
}

TEST(WindowsChildProcess, DescriptorThreeIsHandedOverAsTheStatusHandle) {
    int fds[2];
    ASSERT_EQ(_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT), 0);
    ChildProcess::Options options = kept(false);
    options.descriptor_3 = fds[1];
    const std::string value = std::to_string(_get_osfhandle(fds[1]));
    EXPECT_EQ(run({"status", value, "done"}, options).status, 0);
    _close(fds[1]);
    char buffer[16] = {};
    EXPECT_EQ(_read(fds[0], buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer), "done");
    _close(fds[0]);
}

TEST(WindowsChildProcess, ChildStillRunningAtDestructionIsEndedAndWaitedFor) {
    DWORD id = 0;
    const auto start = Clock::now();
    {
        ChildProcess child(helper(), {"sleep"}, kept(false));
        ASSERT_TRUE(child.started());
        id = static_cast<DWORD>(child.pid());
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process != nullptr) {
        EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
        CloseHandle(process);
    }
}

TEST(WindowsChildProcess, StartFailureTellsWhyAndSearchPathFindsTheExe) {
    ChildProcess missing((here() / "no-such-program.exe").string(), {}, kept(false));
    EXPECT_FALSE(missing.started());
    EXPECT_EQ(flash::spawn_error_text(missing.spawn_error()), "not found");
    bool waited = true;
    OutputTail tail;
    EXPECT_EQ(missing.finish(tail, waited), 2);
    EXPECT_FALSE(waited);

    ChildProcess::Options by_name = kept(false);
    by_name.use_search_path = true;
    ChildProcess unknown("dorvane-no-such-program", {}, by_name);
    EXPECT_FALSE(unknown.started());
    EXPECT_EQ(unknown.spawn_error(), ENOENT);

    std::vector<wchar_t> saved(32767);
    saved.resize(GetEnvironmentVariableW(L"PATH", saved.data(), static_cast<DWORD>(saved.size())));
    SetEnvironmentVariableW(L"PATH", here().wstring().c_str());
    const Finished found = run({"args", "found"}, by_name, "process_helper");
    SetEnvironmentVariableW(L"PATH", std::wstring(saved.begin(), saved.end()).c_str());
    EXPECT_EQ(joined(found.lines), "found\n");
}

// The fake esptool.exe through a child whose output is ours: what it
// prints on Linux for the same write, byte for byte (zlib's sizes, the
// progress lines, the MD5s of a mismatch).
TEST(WindowsChildProcess, FakeEsptoolPrintsWhatItPrintsOnLinux) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("fake-esptool-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "ota.bin", std::ios::binary) << std::string(8192, '\0');
    std::ofstream(folder / "small.bin", std::ios::binary) << std::string(20000, 'A');
    std::ofstream(folder / "rules") << "write_flash COM6 * 0xe000 mismatch-0x10000\n";
    const std::string fake = flash::utf8_from_wide((here().parent_path() / "fake-esptool" / "esptool.exe").wstring());
    const auto in_folder = [&](const char* name) { return flash::utf8_from_wide((folder / name).wstring()); };
    const std::string written =
        "Flash will be erased from 0x0000e000 to 0x0000ffff...\n"
        "\rWriting at 0x0000e000 [                              ]   0.0% 0/31 bytes... \n"
        "\rWriting at 0x00010000 [==============================] 100.0% 31/31 bytes... \n"
        "Wrote 8192 bytes (31 compressed) at 0x0000e000 in 0.1 seconds (655.4 kbit/s).\n"
        "Verifying written data...\n"
        "Hash of data verified.\n"
        "Flash will be erased from 0x00010000 to 0x00014fff...\n"
        "\rWriting at 0x00010000 [                              ]   0.0% 0/43 bytes... \n"
        "\rWriting at 0x00014e20 [==============================] 100.0% 43/43 bytes... \n"
        "Wrote 20000 bytes (43 compressed) at 0x00010000 in 0.1 seconds (1600.0 kbit/s).\n"
        "Verifying written data...\n";
    struct Case {
        std::string port;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"COM5", 0, written + "Hash of data verified.\n\nHard resetting via RTS pin...\n", ""},
        {"COM6", 2,
         written + "Input MD5: 0af181fb57f1eefb62b74081bbddb155\nFlash MD5: feb8235430e283abc2df07bd4282d5bb\n\n",
         "\nA fatal error occurred: MD5 of file does not match data in flash!\n"},
    };
    for (const Case& c : cases) {
        CapturedStreams streams;
        ChildProcess::Options options;
        options.environment = {"FAKE_ESPTOOL_RULES=" + in_folder("rules"), "TERM=", "NO_COLOR="};
        const Finished finished = run({"--port", c.port, "--baud", "921600", "write_flash", "0xe000", in_folder("ota.bin"),
                                       "0x10000", in_folder("small.bin")},
                                      options, fake);
        streams.restore();
        EXPECT_EQ(finished.status, c.status) << c.port;
        EXPECT_EQ(streams.out(), c.out) << c.port;
        EXPECT_EQ(streams.err(), c.err) << c.port;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
