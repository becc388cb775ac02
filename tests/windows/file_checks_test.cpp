// The file checks the run context, the record and the configuration rely
// on, in folders whose names are not ASCII.
#include "plan/config.hpp"
#include "platform/file_checks.hpp"
#include "platform/host_name.hpp"
#include "platform/run_context.hpp"
#include "platform/wide_text.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A temporary folder whose name holds blanks and non-ASCII letters, made unique by the process id
// and a counter, and removed with its contents when the object ends.
class Folder {
public:
    Folder() {
        wchar_t temp[MAX_PATH + 1];
        // GetTempPathW returns the length copied, without the terminator, so the wstring takes
        // exactly the folder path.
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        path_ = fs::path(std::wstring(temp, length)) /
                (L"dorvane Zoë Ødegård " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(count_++));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing if removal fails.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Writes in binary mode, so content reaches the disk byte for byte, and returns the path for
    // use inline.
    fs::path file(const std::wstring& name, const std::string& content) const {
        const fs::path p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    // Shared by all Folder objects in the process, so two made in one test get different names.
    static inline int count_ = 0;
    fs::path path_;
};

// A name given without .exe still counts when name.exe exists, letter case is ignored, and a
// folder named folder.exe or a file without the extension does not count.
TEST(WindowsFileChecks, AProgramIsAnExeWithOrWithoutItsExtension) {
    Folder folder;
    folder.file(L"esptool.exe", "MZ");
    folder.file(L"notes", "text");
    fs::create_directories(folder.path() / L"folder.exe");
    EXPECT_TRUE(flash::is_executable_file(folder.path() / L"esptool"));
    EXPECT_TRUE(flash::is_executable_file(folder.path() / L"esptool.exe"));
    EXPECT_TRUE(flash::is_executable_file(folder.path() / L"ESPTOOL.EXE"));
    EXPECT_FALSE(flash::is_executable_file(folder.path() / L"notes"));
    EXPECT_FALSE(flash::is_executable_file(folder.path() / L"folder"));
    EXPECT_FALSE(flash::is_executable_file(folder.path() / L"missing"));
}

TEST(WindowsFileChecks, AFolderThatTakesFilesAndOneThatIsNotThere) {
    Folder folder;
    // An empty string means the folder takes files.
    EXPECT_EQ(flash::folder_write_refusal(folder.path()), "");
    EXPECT_TRUE(fs::is_empty(folder.path()));  // the check leaves nothing behind
    // A refusal is given as the system's error text.
    EXPECT_EQ(flash::folder_write_refusal(folder.path() / L"missing"), "No such file or directory");
}

// The limit is inclusive: 64 bytes under a limit of 64 are read, 65 give nullopt, as do a folder,
// a missing file and the NUL device.
TEST(WindowsFileChecks, OnlyASmallFileOnDiskIsRead) {
    Folder folder;
    EXPECT_EQ(flash::read_small_regular_file(folder.file(L"small.json", "{\"name\": \"Zoë\"}"), 64),
              std::optional<std::string>("{\"name\": \"Zoë\"}"));
    EXPECT_EQ(flash::read_small_regular_file(folder.file(L"empty.json", ""), 64), std::optional<std::string>(""));
    EXPECT_EQ(flash::read_small_regular_file(folder.file(L"exact.json", std::string(64, 'x')), 64),
              std::optional<std::string>(std::string(64, 'x')));
    EXPECT_EQ(flash::read_small_regular_file(folder.file(L"large.json", std::string(65, 'x')), 64), std::nullopt);
    EXPECT_EQ(flash::read_small_regular_file(folder.path(), 64), std::nullopt);
    EXPECT_EQ(flash::read_small_regular_file(folder.path() / L"missing.json", 64), std::nullopt);
    EXPECT_EQ(flash::read_small_regular_file(L"NUL", 64), std::nullopt);
}

// A named pipe nobody writes to would hold a reader up for ever.
TEST(WindowsFileChecks, APipeIsNotWaitedFor) {
    const std::wstring name = L"\\\\.\\pipe\\dorvane-config-" + std::to_wstring(GetCurrentProcessId());
    // Only the server end is made, outbound, and nothing ever writes to it;
    // read_small_regular_file must give nullopt instead of blocking.
    const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(flash::read_small_regular_file(name, 64), std::nullopt);
    CloseHandle(pipe);
}

TEST(WindowsFileChecks, TheConfigurationIsReadFromAFolderNamedInUtf8) {
    Folder folder;
    folder.file(L"version.json", "{\"name\": \"Zoë\", \"firmware\": \"app.bin\"}");
    const flash::RunContext place{false, folder.path(), folder.path()};
    // load_cfg reads the version.json written into the folder, whose name is not ASCII.
    const flash::FlashConfig cfg = flash::load_cfg(place);
    EXPECT_EQ(flash::configured_name(cfg), "Zoë");
    EXPECT_EQ(flash::configured_firmware(cfg), "app.bin");
}

TEST(WindowsHostName, TheMachinesNameAsTheNetworkKnowsIt) {
    const std::string name = flash::host_name();
    ASSERT_FALSE(name.empty());
    // Windows' own short name is the same name, cut and in capitals.
    wchar_t netbios[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(netbios, &length));
    // The host name is cut to the length GetComputerNameW reported and upper-cased letter by
    // letter before comparing.
    std::wstring wide = flash::wide_from_utf8(name).substr(0, length);
    for (auto& c : wide) c = static_cast<wchar_t>(std::towupper(c));
    EXPECT_EQ(wide, std::wstring(netbios, length));
}

}  // namespace
