#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace flash::test {

// Points the fake esptool (built beside the tests) at a log and a rule file
// in `work_dir` for the lifetime of this object.
class FakeEsptoolControl {
public:
    explicit FakeEsptoolControl(const std::filesystem::path& work_dir);
    ~FakeEsptoolControl();
    FakeEsptoolControl(const FakeEsptoolControl&) = delete;
    FakeEsptoolControl& operator=(const FakeEsptoolControl&) = delete;

    // "<command> <port> <baud> <offset> <status|signal>", "*" for any.
    void rule(const std::string& line);
    // A rule whose answer also prints `output` (on standard output) as is.
    void rule(const std::string& match, const std::string& output);
    // Forgets every rule and recorded call, and what the controllers kept
    // between sessions.
    void reset();
    // The board on `port` resets its chip whenever the port is closed: no
    // session leaves a loader waiting there for the next.
    void resets_chip_when_closed(const std::string& port);
    // Argument lines recorded since the previous call.
    std::vector<std::string> take_new_invocations();
    // Every argument line recorded so far, and the sleeping mode's events.
    std::string invocations() const;
    std::string events() const;
    // Where the sleeping mode's events go; "hold" waits for this path with ".go" after it.
    const std::filesystem::path& events_path() const { return events_; }

    // The folder holding the fake's executable, named "esptool".
    static std::filesystem::path directory();
    // The search path with the fake's folder first.
    static std::string search_path_with_fake();

private:
    std::filesystem::path log_;
    std::filesystem::path rules_;
    std::filesystem::path events_;
    std::filesystem::path chips_;
    std::size_t lines_taken_ = 0;
};

// Prepends a folder to PATH and restores the old value on destruction.
class ScopedSearchPath {
public:
    explicit ScopedSearchPath(const std::string& value);
    ~ScopedSearchPath();
    ScopedSearchPath(const ScopedSearchPath&) = delete;
    ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

private:
    std::string old_;
    bool had_old_ = false;
};

}  // namespace flash::test
