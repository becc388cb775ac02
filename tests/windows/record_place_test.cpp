/*
 * Checks that user_record_path puts record.sqlite3 in the tool's own folder under LOCALAPPDATA.
 * When that variable is relative or unset, the path must still be absolute. LocalAppData saves the
 * variable when it is built and puts it back when it is destroyed, so each test can change it
 * freely.
 */
#include "platform/wide_text.hpp"
#include "record/record_place.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Restores LOCALAPPDATA as the test found it.
class LocalAppData {
public:
    LocalAppData() {
        wchar_t value[32768];
        // A return of 0 means LOCALAPPDATA was unset, so nothing is saved and the destructor
        // deletes it.
        const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
        if (length > 0) saved_ = std::wstring(value, length);
    }
    ~LocalAppData() { SetEnvironmentVariableW(L"LOCALAPPDATA", saved_ ? saved_->c_str() : nullptr); }
    // Passing nullptr deletes the variable, which is how the loop below tests the unset case.
    void set(const wchar_t* value) { SetEnvironmentVariableW(L"LOCALAPPDATA", value); }

private:
    std::optional<std::wstring> saved_;
};

TEST(WindowsRecordPlace, UnderLocalAppData) {
    LocalAppData local;
    // Non-ASCII letters check that the wide path comes through unchanged.
    local.set(L"C:\\Users\\Zoë Ødegård\\AppData\\Local");
    EXPECT_EQ(flash::user_record_path().wstring(),
              L"C:\\Users\\Zoë Ødegård\\AppData\\Local\\Dorvane X Flash Tool\\record.sqlite3");
    // A relative or missing value: the shell's own folder, never the current one.
    for (const wchar_t* value : {L"relative\\folder", static_cast<const wchar_t*>(nullptr)}) {
        local.set(value);
        const auto path = flash::user_record_path();
        // For these fallbacks only the path being absolute and its last two components are
        // checked, since the shell folder differs from one machine to another.
        EXPECT_TRUE(path.is_absolute()) << flash::utf8_from_wide(path.wstring());
        EXPECT_EQ(path.filename().wstring(), L"record.sqlite3");
        EXPECT_EQ(path.parent_path().filename().wstring(), L"Dorvane X Flash Tool");
    }
}

}  // namespace
