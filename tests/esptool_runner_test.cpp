#include "esptool_runner.hpp"
#include "fake_esptool_control.hpp"
#include "run_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

// A shell script named esptool in a folder of its own, the only one on PATH.
class EsptoolRunner : public ::testing::Test {
protected:
    void SetUp() override { flash::testing::override_run_context(RunContext{false, root.path(), root.path()}); }
    void TearDown() override { flash::testing::override_run_context(std::nullopt); }

    void script(const std::string& body, fs::perms perms = fs::perms::owner_all) {
        write_file(bin / "esptool", "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / "esptool", perms);
    }

    TempDir root;
    fs::path bin = root / "bin";
    ScopedSearchPath path{(root / "bin").string()};
};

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
        EXPECT_EQ(run_esptool({"flash-id"}, true), c.expected);
    }
    fs::remove(bin / "esptool");
    EXPECT_EQ(run_esptool({"flash-id"}, true), 2);
}

TEST_F(EsptoolRunner, PassesArgumentsUnchangedWithoutAShellAndStdinFromNull) {
    const fs::path record = root / "args";
    script("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
           "'\n[ \"$(/usr/bin/readlink /proc/self/fd/0)\" = /dev/null ] || exit 9");
    EXPECT_EQ(run_esptool({"a b", "$(echo hi)", "*", "-z", ""}, false), 0);
    EXPECT_EQ(read_file(record), "a b\n$(echo hi)\n*\n-z\n\n");
}

TEST_F(EsptoolRunner, SilentSendsOutputToTheNullDevice) {
    script("echo out; echo err >&2");
    const fs::path captured = root / "captured";
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent);
        fflush(nullptr);
        const int saved_out = ::dup(STDOUT_FILENO);
        const int saved_err = ::dup(STDERR_FILENO);
        const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        const int status = run_esptool({}, silent);
        ::dup2(saved_out, STDOUT_FILENO);
        ::dup2(saved_err, STDERR_FILENO);
        ::close(saved_out);
        ::close(saved_err);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(captured), silent ? "" : "out\nerr\n");
    }
}

TEST_F(EsptoolRunner, PackagedModeRunsTheBundledFileNotTheSearchPath) {
    script("exit 5");
    const fs::path res = root / "res";
    write_file(res / "esptool", "#!/bin/sh\nexit 3\n");
    fs::permissions(res / "esptool", fs::perms::owner_all);
    flash::testing::override_run_context(RunContext{true, root.path(), res});
    EXPECT_EQ(esptool_executable(), (res / "esptool").string());
    EXPECT_EQ(run_esptool({}, true), 3);
    EXPECT_TRUE(esptool_available());
    fs::permissions(res / "esptool", fs::perms::owner_read);
    EXPECT_FALSE(esptool_available());
    EXPECT_EQ(run_esptool({}, true), 2);
}

TEST_F(EsptoolRunner, AvailabilityFollowsTheSearchPath) {
    EXPECT_FALSE(esptool_available());
    fs::create_directories(bin / "esptool");  // a folder is no executable
    EXPECT_FALSE(esptool_available());
    fs::remove(bin / "esptool");
    script("exit 0");
    EXPECT_TRUE(esptool_available());
    EXPECT_EQ(esptool_location_description(), "esptool (on the search path)");
}

}  // namespace
}  // namespace flash::test
