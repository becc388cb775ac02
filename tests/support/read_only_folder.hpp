#pragma once

#include <filesystem>
#include <string>

namespace flash::test {

// A folder nobody can write to, root included: a tmpfs mounted read-only
// for the test's length. Mounting needs privileges a test may not have;
// then `ready()` is false and `why_not()` says why.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool ready() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace flash::test
