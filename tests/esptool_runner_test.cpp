/*
 * Runs esptool through run_esptool, ChildProcess and the availability helpers against shell
 * scripts in a temporary folder, and checks exit statuses, argument passing, where output goes and
 * what the run record keeps. The fixture owns that folder, an EsptoolRun in loose mode with a
 * console sink, and a search path naming only its bin folder. script() writes the esptool found
 * there. Tests that need recorded lines build their own EsptoolRun with KeepingSink, because the
 * record here only fills in when the sink keeps esptool's output. Environment variables and
 * standard descriptors that a test changes are put back before it ends.
 */
#include "esptool/child_process.hpp"
#include "esptool/esptool_run.hpp"
#include "esptool/run_record.hpp"
#include "esptool/runner.hpp"
#include "fake_esptool_control.hpp"
#include "report/output_sink.hpp"
#include "platform/run_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

// A shell script named esptool in a folder of its own, the only one on PATH.
class EsptoolRunner : public ::testing::Test {
protected:
    // Loose, in the test's own folder: esptool comes from the search path.
    RunContext loose() const { return RunContext{false, root.path(), root.path()}; }

    // Replaces the script on each call, so a test can run several bodies in turn, and the shebang
    // makes the system run it with /bin/sh. perms lets a case drop the execute bit, giving a file
    // that exists but cannot be started.
    void script(const std::string& body, fs::perms perms = fs::perms::owner_all) {
        write_file(bin / "esptool", "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / "esptool", perms);
    }

    // Declared first because members are built in declaration order, and run, bin and path all
    // read root's path while they are built.
    TempDir root;
    EsptoolRun run{std::make_shared<ConsoleSink>(), loose()};
    fs::path bin = root / "bin";
    ScopedSearchPath path{(root / "bin").string()};
};

// Covers each way run_esptool reports an end. A normal exit gives its own status. A signal gives
// its number negated, so TERM (15) gives -15. A file that cannot be started gives 2, whether it
// lacks the execute bit or, after the loop, is missing.
TEST_F(EsptoolRunner, ReturnsExitStatusNegatedSignalOrTwo) {
    struct Case {
        const char* body;
        fs::perms perms;
        int expected;
    };
    const Case cases[] = {
        {"exit 0", fs::perms::owner_all, 0},
        {"exit 7", fs::perms::owner_all, 7},
        {"kill -TERM $$", fs::perms::owner_all, -15},
        {"exit 0", fs::perms::owner_read | fs::perms::owner_write, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        script(c.body, c.perms);
        EXPECT_EQ(run_esptool(run, {"flash-id"}, true), c.expected);
    }
    fs::remove(bin / "esptool");
    EXPECT_EQ(run_esptool(run, {"flash-id"}, true), 2);
}

// The script writes each argument on a line of its own, and exits 9 unless its standard input is
// /dev/null. A shell would split, expand or reinterpret the blank, the command substitution, the
// glob and the leading dash. The empty argument shows up as an empty last line, hence the two
// final line breaks.
TEST_F(EsptoolRunner, PassesArgumentsUnchangedWithoutAShellAndStdinFromNull) {
    const fs::path record = root / "args";
    script("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
           "'\n[ \"$(/usr/bin/readlink /proc/self/fd/0)\" = /dev/null ] || exit 9");
    EXPECT_EQ(run_esptool(run, {"a b", "$(echo hi)", "*", "-z", ""}, false), 0);
    EXPECT_EQ(read_file(record), "a b\n$(echo hi)\n*\n-z\n\n");
}

// Runs esptool with this process's standard output and error going to one
// file, and returns what landed there.
std::string program_output_of(const fs::path& file, const std::function<void()>& run) {
    // Flushes every C stream first, so text this process had buffered is not written into the
    // capture file.
    fflush(nullptr);
    // These saved copies are what put the real standard output and error back once run has
    // returned.
    const int saved_out = ::dup(STDOUT_FILENO);
    const int saved_err = ::dup(STDERR_FILENO);
    // O_TRUNC empties whatever an earlier call in the same test left in the file. After the dup2
    // calls both standard descriptors refer to it, so fd itself can be closed.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // The child inherits descriptors 1 and 2, so anything the run lets through lands in the file.
    run();
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    return read_file(file);
}

// A silent run must put nothing on this process's streams. A loud one passes the child's output
// straight through, here in the order the script wrote it, because both streams share one file.
TEST_F(EsptoolRunner, SilentSendsOutputToTheNullDevice) {
    script("echo out; echo err >&2");
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent);
        int status = -1;
        const std::string shown = program_output_of(root / "captured", [&] { status = run_esptool(run, {}, silent); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(shown, silent ? "" : "out\nerr\n");
    }
}

// A sink that, like the window's, has esptool's output kept.
struct KeepingSink final : OutputSink {
    // Drops every write, so the test sees only what is recorded and what reaches the real streams.
    void write(std::string_view, OutputKind) override {}
    bool keeps_esptool_output() const override { return true; }
};

// With a keeping sink the output is both recorded and, unless silent, passed on with its terminal
// codes intact.
TEST_F(EsptoolRunner, KeptOutputIsPassedOnUnchangedUnlessSilent) {
    script("printf 'one\\n\\033[1;31mtwo\\033[0m\\n'; echo three >&2; exit 4");
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        auto sink = std::make_shared<KeepingSink>();
        EsptoolRun run(sink, loose());
        int status = -1;
        const std::string shown =
            program_output_of(root / "captured", [&] { status = run_esptool(run, {"flash-id", "x y"}, silent); });
        EXPECT_EQ(status, 4);
        // Within a stream the order is kept; which stream comes first is the child's.
        EXPECT_EQ(shown.size(), silent ? 0u : std::string("one\n\033[1;31mtwo\033[0m\nthree\n").size());
        if (!silent) {
            EXPECT_NE(shown.find("one\n\033[1;31mtwo\033[0m\n"), std::string::npos);
        }
        const std::vector<EsptoolAttempt> attempts = run.record().attempts();
        ASSERT_EQ(attempts.size(), 1u);
        const EsptoolAttempt& attempt = attempts[0];
        EXPECT_EQ(attempt.args, (std::vector<std::string>{"flash-id", "x y"}));
        EXPECT_EQ(attempt.status, 4);
        EXPECT_TRUE(attempt.started);
        auto lines = attempt.lines;
        // Sorted because lines from the two streams are recorded in no fixed order. The recorded
        // lines have lost the colour codes that the passed-on output still carries.
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"one", "three", "two"}));
    }
}

// The background sleep inherits the pipes, so end-of-file would only come after 30 s. The run must
// therefore finish when esptool exits, and the ten-second bound tells the two outcomes apart.
TEST_F(EsptoolRunner, KeptOutputDoesNotWaitForWhatEsptoolLeftRunning) {
    // The background sleep holds both pipes open for half a minute.
    script("/bin/sleep 30 & echo $! > '" + (root / "left").string() + "'; echo bye; exit 3");
    auto sink = std::make_shared<KeepingSink>();
    EsptoolRun run(sink, loose());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run_esptool(run, {}, true), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    ::kill(std::stoi(read_file(root / "left")), SIGKILL);
    ASSERT_EQ(run.record().attempts().size(), 1u);
    EXPECT_EQ(run.record().attempts()[0].lines, std::vector<std::string>{"bye"});
}

// With no esptool on the search path, the attempt is recorded as not started, with the reason. The
// second half shows a packaged run whose bundled file cannot be executed, recorded as permission
// denied.
TEST_F(EsptoolRunner, KeptAttemptTellsAnEsptoolThatCouldNotStartAndWhy) {
    auto sink = std::make_shared<KeepingSink>();
    EsptoolRun run(sink, loose());
    EXPECT_EQ(run_esptool(run, {"flash-id"}, true), 2);
    ASSERT_EQ(run.record().attempts().size(), 1u);
    EXPECT_FALSE(run.record().attempts()[0].started);
    EXPECT_EQ(spawn_error_text(run.record().attempts()[0].spawn_error), "not found");

    const fs::path res = root / "res";
    write_file(res / "esptool", "#!/bin/sh\nexit 0\n");
    fs::permissions(res / "esptool", fs::perms::owner_read);
    // The third field is where a packaged run looks for esptool, as esptool_executable shows in
    // the packaged-mode test below.
    EsptoolRun packaged(sink, RunContext{true, root.path(), res});
    EXPECT_EQ(run_esptool(packaged, {"flash-id"}, true), 2);
    ASSERT_EQ(packaged.record().attempts().size(), 1u);
    EXPECT_EQ(spawn_error_text(packaged.record().attempts()[0].spawn_error), "permission denied");
}

TEST_F(EsptoolRunner, ChildInheritsTheEnvironmentAndIsToldToWriteUnbuffered) {
    // The script echoes both variables. PYTHONUNBUFFERED is set empty here, so the 1 the child
    // prints is a value the run itself puts there, while the other variable passes through
    // unchanged.
    script("echo \"$PYTHONUNBUFFERED|$DORVANE_INHERITED\"");
    ::setenv("PYTHONUNBUFFERED", "", 1);
    ::setenv("DORVANE_INHERITED", "kept", 1);
    auto sink = std::make_shared<KeepingSink>();
    EsptoolRun run(sink, loose());
    EXPECT_EQ(run_esptool(run, {}, true), 0);
    ::unsetenv("PYTHONUNBUFFERED");
    ::unsetenv("DORVANE_INHERITED");
    // The variables were removed before any assertion because a failing ASSERT_EQ returns at once
    // and would leave them set for later tests.
    ASSERT_EQ(run.record().attempts().size(), 1u);
    EXPECT_EQ(run.record().attempts()[0].lines, std::vector<std::string>{"1|kept"});
}

// The script execs sleep, so the recorded pid is the sleeper itself. The throw leaves the scope
// before anything waits on the child, so ChildProcess's destructor has to kill and reap it on its
// own.
TEST_F(EsptoolRunner, ChildIsKilledAndReapedWhenTheRunLeavesBeforeWaiting) {
    script("exec /bin/sleep 30");
    pid_t pid = 0;
    try {
        ChildProcess child("esptool", {}, {/*use_search_path=*/true, /*keep_output=*/true, /*pass_on=*/false});
        ASSERT_TRUE(child.started());
        pid = child.pid();
        throw std::bad_alloc();  // as keeping the tail might
    } catch (const std::bad_alloc&) {
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);  // gone, and reaped: no zombie is left
    EXPECT_EQ(errno, ESRCH);
}

// The search-path script exits 5 and the bundled one exits 3, so the status shows which one ran.
// Once the bundled file loses its execute bit, the run gives 2 rather than falling back to the
// search path. A fourth field of true makes the packaged context use the plain name instead.
TEST_F(EsptoolRunner, PackagedModeRunsTheBundledFileNotTheSearchPath) {
    script("exit 5");
    const fs::path res = root / "res";
    write_file(res / "esptool", "#!/bin/sh\nexit 3\n");
    fs::permissions(res / "esptool", fs::perms::owner_all);
    const RunContext packaged{true, root.path(), res};
    EsptoolRun in_package(std::make_shared<ConsoleSink>(), packaged);
    EXPECT_EQ(esptool_executable(packaged), (res / "esptool").string());
    EXPECT_EQ(run_esptool(in_package, {}, true), 3);
    EXPECT_TRUE(esptool_available(packaged));
    fs::permissions(res / "esptool", fs::perms::owner_read);
    EXPECT_FALSE(esptool_available(packaged));
    EXPECT_EQ(run_esptool(in_package, {}, true), 2);
    // A package marked as bundling none runs the search path's.
    const RunContext marked{true, root.path(), res, true};
    EsptoolRun in_marked_package(std::make_shared<ConsoleSink>(), marked);
    EXPECT_EQ(esptool_executable(marked), "esptool");
    EXPECT_EQ(run_esptool(in_marked_package, {}, true), 5);
}

// A directory named esptool on the path counts as unavailable. Only the executable script makes
// the check pass.
TEST_F(EsptoolRunner, AvailabilityFollowsTheSearchPath) {
    EXPECT_FALSE(esptool_available(loose()));
    fs::create_directories(bin / "esptool");  // a folder is no executable
    EXPECT_FALSE(esptool_available(loose()));
    fs::remove(bin / "esptool");
    script("exit 0");
    EXPECT_TRUE(esptool_available(loose()));
    EXPECT_EQ(esptool_location_description(loose()), "esptool (on the search path)");
}

}  // namespace
}  // namespace flash::test
