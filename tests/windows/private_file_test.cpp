/*
 * Tests PrivateFile, which creates a file in the folder named by TMP, writes the given bytes into
 * it and removes it when the object is destroyed. On failure, path() is empty and error() gives
 * the reason. TemporaryFolder redirects TMP for one scope, so each test controls where the file
 * lands.
 */
#include "platform/private_file.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// TMP pointed elsewhere for the test's length.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& folder) {
        wchar_t value[32768];
        // GetEnvironmentVariableW returns 0 when TMP is unset, and then nothing is saved.
        // Otherwise it returns the length without the terminator, which is used directly as the
        // string length.
        const DWORD length = GetEnvironmentVariableW(L"TMP", value, 32768);
        if (length > 0) saved_ = std::wstring(value, length);
        // The trailing backslash marks the value as a folder.
        SetEnvironmentVariableW(L"TMP", (folder.wstring() + L"\\").c_str());
    }
    // Passing nullptr deletes TMP, so a variable that was unset before the test is unset again
    // afterwards.
    ~TemporaryFolder() { SetEnvironmentVariableW(L"TMP", saved_ ? saved_->c_str() : nullptr); }

private:
    std::optional<std::wstring> saved_;
};

std::string contents(const fs::path& p) {
    std::ifstream file(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(WindowsPrivateFile, MadeFilledAndRemovedInAFolderNamedInUtf8) {
    // The folder name has a non-ASCII letter, to check that the UTF-8 path from path() converts
    // back to the right wide path. The process id keeps concurrent runs apart.
    const fs::path folder = fs::temp_directory_path() / (L"dorvane Zoë " + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(folder);
    {
        const TemporaryFolder tmp(folder);
        std::string made;
        {
            // The contents hold 0xFF, a NUL, CR and LF. The file must come back byte for byte,
            // with no text-mode translation and no cut-off at the NUL.
            const flash::PrivateFile file("dorvane-layout", std::string("\xFF\x00\r\n", 4));
            ASSERT_NE(file.path(), "") << file.error();
            made = file.path();
            const fs::path wide = flash::wide_from_utf8(made);
            EXPECT_EQ(wide.parent_path(), folder);
            EXPECT_EQ(wide.filename().wstring().rfind(L"dorvane-layout-", 0), 0u);
            EXPECT_EQ(contents(wide), std::string("\xFF\x00\r\n", 4));
            // Without contents the file is created empty, and the name is distinct from the first
            // file's even with the same prefix.
            const flash::PrivateFile other("dorvane-layout");
            EXPECT_NE(other.path(), made);
            EXPECT_EQ(contents(flash::wide_from_utf8(other.path())), "");
        }
        EXPECT_FALSE(fs::exists(flash::wide_from_utf8(made)));  // gone with the object
    }
    fs::remove_all(folder);
}

// When TMP points at a folder that does not exist, creation fails with an empty path and an error
// message, rather than the file being placed elsewhere.
TEST(WindowsPrivateFile, AMissingTemporaryFolderSaysWhy) {
    const TemporaryFolder tmp(fs::temp_directory_path() / L"dorvane-no-such-folder");
    const flash::PrivateFile file("dorvane-layout", "x");
    EXPECT_EQ(file.path(), "");
    EXPECT_EQ(file.error(), "No such file or directory");
}

}  // namespace
