/*
 * Tests the config layer: which JSON documents parse_config accepts, how truth_value reads a value
 * as yes or no, how display_text and baud_text render values, and how load_cfg chooses between a
 * file beside the tool, one in the resources folder, and the built-in defaults. Each test walks a
 * table of cases under SCOPED_TRACE, so a failure names its input. The LoadCfg fixture rebuilds
 * both folders inside a temporary root for each case, then picks loose or packaged placement
 * before calling load_cfg.
 */
#include "plan/config.hpp"
#include "platform/run_context.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

namespace flash::test {
namespace {

using nlohmann::json;

// Gives depth opening brackets then depth closing ones, e.g. 3 gives "[[[]]]". Wrapped in an
// object, 63 is kept and 64 is passed over, so the limit falls between them once the enclosing
// object is counted.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseConfig, AcceptsOrPassesOverEachDocument) {
    struct Case {
        std::string text;
        std::optional<json> expected;  // nullopt: passed over
    };
    // Duplicate keys keep the last value. A leading BOM, trailing text, empty input, bad UTF-8 or
    // a non-object top level is passed over. firmware must be a string with no NUL, while name may
    // hold one. baud_try must be an array of integers or strings. baud refuses fractions and
    // booleans but takes a string such as "x".
    const Case cases[] = {
        {R"({})", json::object()},
        {" \n{\"name\": \"A\"}\r\n\t ", json{{"name", "A"}}},
        {R"({"name": "A", "name": "B"})", json{{"name", "B"}}},
        {R"({"baud_try": [921600, "460800"], "baud": "x", "firmware": "f.bin", "other": null})",
         json{{"baud_try", {921600, "460800"}}, {"baud", "x"}, {"firmware", "f.bin"}, {"other", nullptr}}},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {R"({} x)", std::nullopt},
        {R"({}{})", std::nullopt},
        {"", std::nullopt},
        {"{\"name\": \"\xC3\x28\"}", std::nullopt},
        {R"([1, 2])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"firmware": 5})", std::nullopt},
        {R"({"firmware": null})", std::nullopt},
        {R"({"firmware": "firmware.bin\u0000junk"})", std::nullopt},
        {R"({"name": "a\u0000b"})", json{{"name", std::string("a\0b", 3)}}},
        {R"({"baud_try": "921600"})", std::nullopt},
        {R"({"baud_try": [921600.0]})", std::nullopt},
        {R"({"baud_try": [true]})", std::nullopt},
        {R"({"baud": 921600.5})", std::nullopt},
        {R"({"baud": false})", std::nullopt},
        {"{\"a\":" + nested_arrays(63) + "}", json{{"a", json::parse(nested_arrays(63))}}},
        {"{\"a\":" + nested_arrays(64) + "}", std::nullopt},
        {nested_arrays(100000), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(parse_config(c.text), c.expected);
    }
}

TEST(TruthValue, FollowsTheRuleAndNeverReadsNoAsYes) {
    // Zero numbers (including -0.0), null, empty containers and strings that, trimmed and in any
    // case, spell false, 0, no or off read as false. "nope", a whitespace-only string and any
    // non-empty array or object read as true.
    const std::pair<const char*, bool> cases[] = {
        {"false", false}, {"null", false},   {"0", false},        {"0.0", false},     {"-0.0", false},
        {R"("")", false}, {"[]", false},     {"{}", false},       {R"("false")", false}, {R"("0")", false},
        {R"(" No ")", false}, {R"("OFF")", false}, {R"("\tFalse\n")", false},
        {"true", true},   {"1", true},       {"-1", true},        {"0.5", true},      {R"("true")", true},
        {R"("yes")", true}, {R"(" ")", true}, {R"("nope")", true}, {"[0]", true},     {R"({"a":0})", true},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(truth_value(json::parse(text)), expected);
    }
}

TEST(DisplayText, TextsUnquotedOthersAsJson) {
    EXPECT_EQ(display_text(json("Dorvane X")), "Dorvane X");
    EXPECT_EQ(display_text(json(3)), "3");
    EXPECT_EQ(display_text(json(nullptr)), "null");
    EXPECT_EQ(display_text(json::parse(R"({"a":[1,"b"]})")), R"({"a":[1,"b"]})");
    EXPECT_EQ(baud_text(json(921600)), "921600");
    EXPECT_EQ(baud_text(json("115200")), "115200");
}

class LoadCfg : public ::testing::Test {
protected:
    // loose passes false with tool as both paths; packaged passes true with res as the second
    // path.
    void loose() { place = RunContext{false, tool, tool}; }
    void packaged() { place = RunContext{true, tool, res}; }

    TempDir root;
    std::filesystem::path tool = root / "tool";
    std::filesystem::path res = root / "res";
    RunContext place;
};

TEST_F(LoadCfg, NoFileGivesTheBuiltInDefaults) {
    loose();
    EXPECT_EQ(load_cfg(place), json::parse(R"({"name": "Dorvane X", "version": "", "firmware": "firmware.bin",
                                          "erase": false, "baud_try": [921600, 460800, 230400, 115200]})"));
}

TEST_F(LoadCfg, FirstReadableCandidateWinsWhole) {
    struct Case {
        bool packaged;
        const char* beside_tool;  // nullptr: no file
        const char* in_resources;
        json expected;
    };
    // No keys are merged: {"version": "1"} beside the tool hides the resources file's name. A
    // broken or BOM-led file falls through to the next candidate, and when none parses,
    // default_config() comes back whole.
    const Case cases[] = {
        {false, "{ broken", nullptr, default_config()},
        {false, "{}", nullptr, json::object()},
        {true, "{ broken", R"({"name": "Res"})", json{{"name", "Res"}}},
        {true, R"({"version": "1"})", R"({"name": "Res"})", json{{"version", "1"}}},
        {true, nullptr, R"({"baud": 460800})", json{{"baud", 460800}}},
        {true, "\xEF\xBB\xBF{}", "[]", default_config()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.beside_tool ? c.beside_tool : "-") + " / " + (c.in_resources ? c.in_resources : "-"));
        // Starts every case from empty folders so no earlier case's file can be read.
        std::filesystem::remove_all(tool);
        std::filesystem::remove_all(res);
        std::filesystem::create_directories(tool);
        std::filesystem::create_directories(res);
        if (c.beside_tool) write_file(tool / "version.json", c.beside_tool);
        if (c.in_resources) write_file(res / "version.json", c.in_resources);
        c.packaged ? packaged() : loose();
        EXPECT_EQ(load_cfg(place), c.expected);
    }
}

TEST_F(LoadCfg, OnlyASmallRegularFileIsRead) {
    namespace fs = std::filesystem;
    const std::string head = R"({"name": "Big", "pad": ")", tail = "\"}";
    // Padding fills what head (24 bytes) and tail (2 bytes) leave, so at_limit is exactly
    // MAX_CONFIG_BYTES long, e.g. a pad of MAX_CONFIG_BYTES minus 26. One extra space makes the
    // over-limit case.
    const std::string at_limit = head + std::string(MAX_CONFIG_BYTES - head.size() - tail.size(), 'x') + tail;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool read;
    };
    const Case cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directories(p); }, false},
#ifndef _WIN32  // Windows makes no named pipe in a folder and has no device files to link to
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
        {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, false},
#endif
        {"one byte over the limit", [&](const fs::path& p) { write_file(p, at_limit + " "); }, false},
        {"at the limit", [&](const fs::path& p) { write_file(p, at_limit); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tool);
        fs::create_directories(tool);
        // A valid resources file makes a refused tool file show as "Res" rather than as the
        // defaults.
        write_file(res / "version.json", R"({"name": "Res"})");
        c.make(tool / "version.json");
        packaged();
        EXPECT_EQ(load_cfg(place)["name"], c.read ? "Big" : "Res");
    }
}

}  // namespace
}  // namespace flash::test
