#include "fake_esptool_control.hpp"

#include "temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace flash::test {

FakeEsptoolControl::FakeEsptoolControl(const std::filesystem::path& work_dir)
    : log_(work_dir / "esptool-calls.log"),
      rules_(work_dir / "esptool-rules.txt"),
      events_(work_dir / "esptool-events.txt"),
      chips_(work_dir / "esptool-chips") {
    reset();
    ::setenv("FAKE_ESPTOOL_LOG", log_.c_str(), 1);
    ::setenv("FAKE_ESPTOOL_RULES", rules_.c_str(), 1);
    ::setenv("FAKE_ESPTOOL_EVENTS", events_.c_str(), 1);
    ::setenv("FAKE_ESPTOOL_STATE", chips_.c_str(), 1);
}

FakeEsptoolControl::~FakeEsptoolControl() {
    ::unsetenv("FAKE_ESPTOOL_LOG");
    ::unsetenv("FAKE_ESPTOOL_RULES");
    ::unsetenv("FAKE_ESPTOOL_EVENTS");
    ::unsetenv("FAKE_ESPTOOL_STATE");
}

void FakeEsptoolControl::reset() {
    write_file(log_, "");
    write_file(rules_, "");
    write_file(events_, "");
    std::filesystem::remove_all(chips_);
    std::filesystem::create_directories(chips_);
    lines_taken_ = 0;
}

void FakeEsptoolControl::resets_chip_when_closed(const std::string& port) {
    std::string name = port;
    std::replace(name.begin(), name.end(), '/', '_');
    write_file(chips_ / (name + ".resets-when-closed"), "");
}

std::string FakeEsptoolControl::invocations() const { return read_file(log_); }
std::string FakeEsptoolControl::events() const { return read_file(events_); }

void FakeEsptoolControl::rule(const std::string& line) {
    std::ofstream(rules_, std::ios::app) << line << '\n';
}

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

std::filesystem::path FakeEsptoolControl::directory() { return FAKE_ESPTOOL_DIR; }

std::string FakeEsptoolControl::search_path_with_fake() {
    const char* path = std::getenv("PATH");
    return directory().string() + ":" + (path ? path : "/usr/bin:/bin");
}

ScopedSearchPath::ScopedSearchPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) {
        old_ = old;
        had_old_ = true;
    }
    ::setenv("PATH", value.c_str(), 1);
}

ScopedSearchPath::~ScopedSearchPath() {
    if (had_old_) {
        ::setenv("PATH", old_.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

}  // namespace flash::test
