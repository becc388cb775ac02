/*
 * Checks how detect_run_context sorts an executable into a packaged or loose layout by the folders
 * around it. The first test builds several small layouts under one temporary root, names an
 * executable path in each, and compares all four fields of the result. The second test checks the
 * running test binary itself, which is expected to count as loose.
 */
#include "platform/run_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace flash::test {
namespace {

namespace fs = std::filesystem;

TEST(DetectRunContext, TellsPackagedLayoutsFromLooseBuilds) {
    TempDir root;
    const fs::path r = root.path();
    fs::create_directories(r / "Tool.app/Contents/MacOS");
    fs::create_directories(r / "Tool.app/Contents/Resources");
    // Half.app has a MacOS folder but no Resources folder beside it, so it is expected to be
    // loose, with both folders at MacOS.
    fs::create_directories(r / "Half.app/Contents/MacOS");
    fs::create_directories(r / "prefix/bin");
    fs::create_directories(r / "prefix/lib/dorvane-flash");
    fs::create_directories(r / "prefix/share/dorvane-flash");  // older releases' place comes second
    fs::create_directories(r / "old/bin");
    fs::create_directories(r / "old/share/dorvane-flash");
    // bare/bin has neither lib/dorvane-flash nor share/dorvane-flash beside it, so nothing marks
    // it as installed.
    fs::create_directories(r / "bare/bin");
    fs::create_directories(r / "plain/bin");
    // An empty marker file is enough: the plain case expects esptool_from_search_path to be true
    // only because this file exists.
    write_file(r / "plain/lib/dorvane-flash/use-esptool-from-search-path", "");
    // A bundled esptool installed over an unbundled form: the stale marker loses.
    fs::create_directories(r / "over/bin");
    write_file(r / "over/lib/dorvane-flash/use-esptool-from-search-path", "");
    // An executable esptool next to the marker is what the over case expects to win, giving
    // esptool_from_search_path false.
    write_file(r / "over/lib/dorvane-flash/esptool", "#!/bin/sh\n");
    fs::permissions(r / "over/lib/dorvane-flash/esptool", fs::perms::owner_all);
    // The build case names its executable as build/./dorvane-flash, yet expects app_dir to be
    // r/build, so the "." part must not survive.
    fs::create_directories(r / "build");

    struct Case {
        fs::path executable;
        RunContext expected;
    };
    // Cases that give no fourth field compare esptool_from_search_path against the value
    // RunContext's aggregate initialisation leaves in it.
    const Case cases[] = {
        {r / "Tool.app/Contents/MacOS/dorvane-flash-gui",
         {true, r / "Tool.app/Contents/MacOS", r / "Tool.app/Contents/Resources"}},
        {r / "Half.app/Contents/MacOS/x", {false, r / "Half.app/Contents/MacOS", r / "Half.app/Contents/MacOS"}},
        {r / "prefix/bin/dorvane-flash", {true, r / "prefix/bin", r / "prefix/lib/dorvane-flash"}},
        {r / "old/bin/dorvane-flash", {true, r / "old/bin", r / "old/share/dorvane-flash"}},
        {r / "bare/bin/dorvane-flash", {false, r / "bare/bin", r / "bare/bin"}},
        {r / "plain/bin/dorvane-flash", {true, r / "plain/bin", r / "plain/lib/dorvane-flash", true}},
        {r / "over/bin/dorvane-flash", {true, r / "over/bin", r / "over/lib/dorvane-flash", false}},
        {r / "build/./dorvane-flash", {false, r / "build", r / "build"}},
    };
    for (const auto& c : cases) {
        // The trace names the executable, so a failed expectation shows which layout it came from.
        SCOPED_TRACE(c.executable.string());
        const RunContext got = detect_run_context(c.executable);
        EXPECT_EQ(got.frozen, c.expected.frozen);
        EXPECT_EQ(got.app_dir, c.expected.app_dir);
        EXPECT_EQ(got.bundled_dir, c.expected.bundled_dir);
        EXPECT_EQ(got.esptool_from_search_path, c.expected.esptool_from_search_path);
    }
}

TEST(DetectRunContext, TestBinaryRunsLooseFromItsOwnFolder) {
    const RunContext context = this_run_context();
    EXPECT_FALSE(context.frozen);
    // The test binary runs from its build folder, so both folders are expected to be the one that
    // holds it.
    EXPECT_EQ(context.app_dir, running_executable().parent_path());
    EXPECT_EQ(context.bundled_dir, context.app_dir);
}

}  // namespace
}  // namespace flash::test
