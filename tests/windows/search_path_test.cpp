#include "platform/run_context.hpp"
#include "platform/search_path.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A variable set for the test, put back as it was.
class SetVariable {
public:
    SetVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t old[32767];
        const DWORD length = GetEnvironmentVariableW(name, old, 32767);
        if (length > 0 && length < 32767) saved_ = std::wstring(old, length);
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~SetVariable() { SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> saved_;
};

class WindowsSearchPath : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / (L"dorvane-search-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(root_);
        for (const wchar_t* file : {L"first\\esptool.py", L"first\\esptool.cmd", L"first\\other.com",
                                    L"sécond dir\\esptool.exe", L"sécond dir\\other.exe"}) {
            fs::create_directories((root_ / file).parent_path());
            std::ofstream(root_ / file) << "x";
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(WindowsSearchPath, FolderByFolderWithTheStartableExtensions) {
    // An empty entry, and a quoted one.
    const std::wstring folders = (root_ / L"first").wstring() + L";;\"" + (root_ / L"sécond dir").wstring() + L"\"";
    const SetVariable path(L"PATH", folders);
    const SetVariable extensions(L"PATHEXT", L".BAT;.CMD;.PY;.EXE;.COM");
    struct Case {
        const char* name;
        fs::path expected;
    };
    const Case cases[] = {
        // A script or batch file of that name comes first in PATH, yet cannot be started.
        {"esptool", root_ / L"sécond dir" / L"esptool.exe"},
        {"esptool.exe", root_ / L"sécond dir" / L"esptool.exe"},
        // The first folder wins over PATHEXT's order.
        {"other", root_ / L"first" / L"other.com"},
        {"missing", {}},
        {"first\\esptool", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const fs::path found = flash::find_on_search_path(c.name);
        EXPECT_EQ(fs::path(found).make_preferred(), fs::path(c.expected).make_preferred()) << c.name;
    }
}

// esptool.exe unpacked beside the program runs without PATH: as the system
// itself looks, the program's own folder comes first.
TEST_F(WindowsSearchPath, TheProgramsOwnFolderFirst) {
    const fs::path own = flash::running_executable().parent_path();
    const SetVariable path(L"PATH", (root_ / L"first").wstring());
    EXPECT_EQ(fs::path(flash::find_on_search_path("process_helper")).make_preferred(),
              fs::path(own / L"process_helper.exe").make_preferred());
    // A folder on PATH comes after it.
    EXPECT_EQ(fs::path(flash::find_on_search_path("other")).make_preferred(),
              fs::path(root_ / L"first" / L"other.com").make_preferred());
}

}  // namespace
