#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace flash::test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// A well-formed ESP32 application image of `size` bytes (or its smallest
// size, 48 bytes, when that is more).
std::string esp_image(std::size_t size = 64);

}  // namespace flash::test
