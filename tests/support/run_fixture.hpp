#pragma once

#include "fake_esptool_control.hpp"
#include "report/output_sink.hpp"
#include "plan/ports.hpp"
#include "plan/run.hpp"
#include "plan/run_outcome.hpp"
#include "temp_dir.hpp"
#include "transcript.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flash::test {

// A whole run through flash::main against the fake esptool, a replaced port
// list and recorded pauses, with the tool folder in a fresh temporary folder.
class RunFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void use_loose_mode();
    // Tool folder and a separate resource folder holding the fake esptool.
    void use_packaged_mode();

    // Runs flash::main through run_main and returns the transcript, closed
    // by "end| ok", "end| fatal {code}: {message}", "end| interrupted by
    // signal {n}" or "end| {diagnostic}". `outcome` keeps the whole outcome.
    std::vector<std::string> run(const std::optional<std::string>& firmware_override = std::nullopt,
                                 const std::vector<std::string>& command_line = {});

    // The same for another run: `body` runs under run_and_report, as a
    // fresh run with the fixture's port list and pauses.
    std::vector<std::string> run_with(const std::function<void(flash::Run&)>& body);

    // Replaces "{root}", "{tool}", "{res}" and "{fw}" (the tool folder's firmware.bin).
    std::vector<std::string> expand(std::vector<std::string> lines) const;

    TempDir root;
    std::filesystem::path tool = root / "tool";
    std::filesystem::path res = root / "res";
    FakeEsptoolControl fake{root.path()};
    std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>(fake);
    std::vector<SerialPortInfo> ports;
    // Lists the ports in place of `ports`, where set.
    PortLister list_ports;
    // Where the tool lives for the next run (use_loose_mode, use_packaged_mode).
    RunContext place;
    RunOutcome outcome;

private:
    std::optional<ScopedSearchPath> search_path_;
};

// What esptool v5 prints for a probe that finds `chip` on /dev/ttyUSB0.
std::string probe_answer(const std::string& chip, const std::string& chip_type, const std::string& flash);

// The three banner items every run starts with.
std::vector<std::string> banner();

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts);

}  // namespace flash::test
