/*
 * Drives the fake esptool through files in a work folder: a log of its calls, a rules file, an
 * events file and a folder of per-port chip state, each path published in a FAKE_ESPTOOL_ variable
 * that the constructor sets and the destructor unsets. rule() appends one line per rule,
 * take_new_invocations() hands out only log lines not yet taken, and ScopedSearchPath puts the
 * fake's folder on PATH for its lifetime and then restores PATH.
 */
#include "fake_esptool_control.hpp"

#include "temp_dir.hpp"
#include "test_environment.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace flash::test {

FakeEsptoolControl::FakeEsptoolControl(const std::filesystem::path& work_dir)
    : log_(work_dir / "esptool-calls.log"),
      rules_(work_dir / "esptool-rules.txt"),
      events_(work_dir / "esptool-events.txt"),
      chips_(work_dir / "esptool-chips") {
    // The files are emptied before their paths are published, so a fake started afterwards finds
    // no stale rules or calls.
    reset();
    set_environment("FAKE_ESPTOOL_LOG", log_.string());
    set_environment("FAKE_ESPTOOL_RULES", rules_.string());
    set_environment("FAKE_ESPTOOL_EVENTS", events_.string());
    set_environment("FAKE_ESPTOOL_STATE", chips_.string());
}

FakeEsptoolControl::~FakeEsptoolControl() {
    unset_environment("FAKE_ESPTOOL_LOG");
    unset_environment("FAKE_ESPTOOL_RULES");
    unset_environment("FAKE_ESPTOOL_EVENTS");
    unset_environment("FAKE_ESPTOOL_STATE");
}

void FakeEsptoolControl::reset() {
    write_file(log_, "");
    write_file(rules_, "");
    write_file(events_, "");
    // The chip folder is removed and recreated, so no port keeps a flag from an earlier test.
    std::filesystem::remove_all(chips_);
    std::filesystem::create_directories(chips_);
    // Zeroed together with the log, since take_new_invocations counts lines from the log's top.
    lines_taken_ = 0;
}

void FakeEsptoolControl::resets_chip_when_closed(const std::string& port) {
    std::string name = port;
    // "/dev/ttyUSB0" becomes "_dev_ttyUSB0.resets-when-closed" in the chip folder.
    std::replace(name.begin(), name.end(), '/', '_');
    write_file(chips_ / (name + ".resets-when-closed"), "");
}

std::string FakeEsptoolControl::invocations() const { return read_file(log_); }
std::string FakeEsptoolControl::events() const { return read_file(events_); }

void FakeEsptoolControl::rule(const std::string& line) {
    std::ofstream(rules_, std::ios::app) << line << '\n';
}

// Line breaks, carriage returns, ESC and backslashes are escaped so the output fits on its one
// rule line: "a\nb" is written as a, backslash, n, b.
void FakeEsptoolControl::rule(const std::string& match, const std::string& output) {
    std::string escaped;
    for (const char c : output) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\x1b') {
            escaped += "\\e";
        } else if (c == '\\') {
            escaped += "\\\\";
        } else {
            escaped += c;
        }
    }
    rule(match + " " + escaped);
}

// The whole log is read again each time and its first lines_taken_ lines skipped: with 3 taken and
// 5 logged, the last 2 come back and the count becomes 5.
std::vector<std::string> FakeEsptoolControl::take_new_invocations() {
    std::istringstream lines(read_file(log_));
    std::vector<std::string> fresh;
    std::string line;
    for (std::size_t index = 0; std::getline(lines, line); ++index) {
        if (index >= lines_taken_) fresh.push_back(line);
    }
    lines_taken_ += fresh.size();
    return fresh;
}

std::filesystem::path FakeEsptoolControl::directory() { return fake_esptool_folder(); }

std::string FakeEsptoolControl::search_path_with_fake() {
    const auto path = environment_value("PATH");
    // The fake's folder comes first, so its esptool is found before any other; with PATH unset,
    // "/usr/bin:/bin" follows it.
    return directory().string() + SEARCH_PATH_SEPARATOR + (path ? *path : "/usr/bin:/bin");
}

ScopedSearchPath::ScopedSearchPath(const std::string& value) {
    // Whether PATH existed is kept, so the destructor unsets it rather than leaving an empty
    // value.
    if (const auto old = environment_value("PATH")) {
        old_ = *old;
        had_old_ = true;
    }
    set_environment("PATH", value);
}

ScopedSearchPath::~ScopedSearchPath() {
    if (had_old_) {
        set_environment("PATH", old_);
    } else {
        unset_environment("PATH");
    }
}

}  // namespace flash::test
