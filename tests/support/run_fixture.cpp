/*
 * Drives whole runs of flash::main for tests. SetUp clears the folders, the fake's state and the
 * transcript, and puts the fake first on PATH. run_with builds a Run from the fixture's port
 * lister, pauses and place, runs it under run_and_report, and closes the transcript with one end
 * line. expand and the free helpers build expected transcripts.
 */
#include "run_fixture.hpp"

#include "plan/flash_run.hpp"
#include "plan/run_outcome.hpp"
#include "test_environment.hpp"

namespace flash::test {

namespace fs = std::filesystem;

void RunFixture::SetUp() {
    // Tables of cases run TearDown/SetUp between cases: start each afresh.
    fs::remove_all(tool);
    fs::remove_all(res);
    fs::create_directories(tool);
    // Clears rules and recorded calls so one case's setup never leaks into the next.
    fake.reset();
    transcript = std::make_shared<Transcript>(fake);
    list_ports = {};
    use_loose_mode();
    // emplace on a held value destroys the old ScopedSearchPath first, which restores PATH before
    // the fake's folder is prepended again.
    search_path_.emplace(FakeEsptoolControl::search_path_with_fake());
}

void RunFixture::TearDown() {
    search_path_.reset();
}

void RunFixture::use_loose_mode() { place = RunContext{false, tool, tool}; }

void RunFixture::use_packaged_mode() {
    fs::create_directories(res);
    // The fake is copied in only once per resource folder; SetUp removes the folder between cases.
    if (!fs::exists(res / "esptool")) place_fake_esptool_in(res);
    place = RunContext{true, tool, res};
}

std::vector<std::string> RunFixture::run(const std::optional<std::string>& firmware_override,
                                         const std::vector<std::string>& command_line) {
    return run_with([&](flash::Run& run) { flash::main(run, firmware_override, command_line); });
}

std::vector<std::string> RunFixture::run_with(const std::function<void(flash::Run&)>& body) {
    // The fallback reads ports only when called, so a test may change ports after SetUp.
    PortLister lister = list_ports ? list_ports : PortLister([this] { return ports; });
    flash::Run run({std::move(lister), [this](std::chrono::milliseconds d) { transcript->pause(d); }, place}, transcript);
    // outcome keeps the full result for tests; only a summary of it goes into the transcript.
    outcome = run_and_report(run, [&] { body(run); });
    switch (outcome.kind) {
        case RunOutcome::Kind::done:
            transcript->note("end| ok");
            break;
        case RunOutcome::Kind::fatal_stop:
            transcript->note("end| fatal " + std::to_string(outcome.exit_status) + ": " + outcome.message);
            break;
        case RunOutcome::Kind::interrupted:
            transcript->note("end| interrupted by signal " + std::to_string(outcome.signal));
            break;
        case RunOutcome::Kind::failure:
            transcript->note("end| " + outcome.message);
            break;
    }
    return transcript->lines();
}

std::vector<std::string> RunFixture::expand(std::vector<std::string> lines) const {
    const std::map<std::string, std::string> values{
        {"{root}", root.path().string()}, {"{tool}", tool.string()}, {"{res}", res.string()}, {"{fw}", (tool / "firmware.bin").string()}};
    for (auto& line : lines) {
        for (const auto& [key, value] : values) {
            // The search resumes after the inserted value, so a value containing its own key is
            // not replaced again and the loop ends.
            for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + value.size())) {
                line.replace(at, key.size(), value);
            }
        }
    }
    return lines;
}

// The third item carries its own trailing newline, and expected transcripts must match it.
std::vector<std::string> banner() {
    return {"out| ======================================", "out|    Dorvane X USB Flash Tool",
            "out| ======================================\n"};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The ESC[1A ESC[2K pairs move up a line and clear it, so anything reading this answer meets them
// mid-text.
std::string probe_answer(const std::string& chip, const std::string& chip_type, const std::string& flash) {
    return "esptool v5.3.1\nSerial port /dev/ttyUSB0:\nConnecting...\n\nDetecting chip type... " + chip +
           "\n\x1b[1A\x1b[2KConnected to " + chip + " on /dev/ttyUSB0:\nChip type:          " + chip_type +
           "\nFeatures:           Wi-Fi, BT, Dual Core + LP Core, 240MHz, Coding Scheme None\n"
           "Crystal frequency:  40MHz\nMAC:                24:0a:c4:12:34:56\n\nUploading stub flasher...\n"
           "Running stub flasher...\n\x1b[1A\x1b[2KStub flasher running.\n\nFlash Memory Information:\n"
           "=========================\nManufacturer: ef\nDevice: 4016\nDetected flash size: " + flash +
           "\nFlash voltage set by a strapping pin: 3.3V\n\nHard resetting via RTS pin...\n";
}

}  // namespace flash::test
