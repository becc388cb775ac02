/*
 * Looks up a program by name in the running executable's folder, then in each PATH entry, trying
 * only the .COM and .EXE extensions that PATHEXT lists. environment_value reads a variable,
 * entries splits a semicolon list, and startable filters the extensions. The first existing
 * regular file wins, and an empty path means none was found.
 */
#include "platform/search_path.hpp"

#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <cwctype>
#include <string>
#include <system_error>
#include <vector>

namespace flash {

namespace fs = std::filesystem;

namespace {

std::wstring environment_value(const wchar_t* name) {
    std::wstring value(32767, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // The call returns the length without terminator when the value fits, otherwise the size it
    // would need, or 0 when unset. Any result not below the buffer size becomes empty.
    value.resize(length < value.size() ? length : 0);
    return value;
}

// Entries between semicolons, without the quotes an entry may carry.
std::vector<std::wstring> entries(const std::wstring& list) {
    std::vector<std::wstring> parts;
    std::wstring part;
    // Runs one past the end so the last entry is flushed. Empty entries are skipped and quotes are
    // dropped anywhere: a;"b c";;d gives a, b c and d.
    for (std::size_t at = 0; at <= list.size(); ++at) {
        if (at == list.size() || list[at] == L';') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else if (list[at] != L'"') {
            part += list[at];
        }
    }
    return parts;
}

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

bool startable(const std::wstring& extension) {
    const std::wstring upper_extension = upper(extension);
    return upper_extension == L".EXE" || upper_extension == L".COM";
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

fs::path find_on_search_path(std::string_view name) {
    const std::wstring wide_name = wide_from_utf8(name);
    // A name holding a path separator or a drive colon is not a search, so nothing is returned.
    if (wide_name.empty() || wide_name.find_first_of(L"\\/:") != std::wstring::npos) return {};
    std::wstring extension_list = environment_value(L"PATHEXT");
    if (extension_list.empty()) extension_list = L".COM;.EXE";
    std::vector<std::wstring> extensions;
    for (const std::wstring& extension : entries(extension_list)) {
        if (startable(extension)) extensions.push_back(extension);
    }
    // For esptool with PATHEXT ".COM;.EXE;.BAT", has_own is false, and each folder is tried for
    // esptool.com, then esptool.exe. A name like esptool.exe is first tried as is.
    const bool has_own = startable(fs::path(wide_name).extension().wstring());
    // The program's own folder first, as CreateProcess looks: esptool.exe
    // put beside dorvane-flash.exe is the one that runs.
    std::vector<std::wstring> folders;
    if (const fs::path own = running_executable(); !own.empty()) folders.push_back(own.parent_path().wstring());
    for (const std::wstring& folder : entries(environment_value(L"PATH"))) folders.push_back(folder);
    for (const std::wstring& folder : folders) {
        const fs::path base = fs::path(folder) / wide_name;
        if (has_own && is_file(base)) return base;
        for (const std::wstring& extension : extensions) {
            // Lower case, as such names are written: the file system
            // compares without regard to case.
            fs::path candidate = base;
            candidate += lower(extension);
            if (is_file(candidate)) return candidate;
        }
    }
    return {};
}

}  // namespace flash
