#include "record/record_place.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

namespace flash {

namespace fs = std::filesystem;

namespace {

// %LOCALAPPDATA%, as the environment says it (a test or an administrator may
// move it), else as the shell knows it; wide, whatever the code page.
fs::path local_app_data() {
    wchar_t value[MAX_PATH + 1];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH) {
        const fs::path folder(std::wstring(value, length));
        if (folder.is_absolute()) return folder;
    }
    wchar_t* known = nullptr;
    fs::path folder;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known) == S_OK) folder = known;
    CoTaskMemFree(known);
    return folder;
}

}  // namespace

fs::path user_record_path() {
    const fs::path folder = local_app_data();
    if (folder.empty()) return {};
    return folder / "Dorvane X Flash Tool" / "record.sqlite3";
}

}  // namespace flash
