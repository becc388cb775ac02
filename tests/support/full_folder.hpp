#pragma once

#include <filesystem>
#include <string>

namespace flash::test {

// A folder on a file system of its own that has no room left: a small tmpfs
// mounted for the test's length and filled up. Mounting needs privileges a
// test may not have; then `ready()` is false and `why_not()` says why.
class FullFolder {
public:
    explicit FullFolder(std::filesystem::path path);
    ~FullFolder();
    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;

    bool ready() const { return mounted_ && why_not_.empty(); }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace flash::test
