#include "platform/run_context.hpp"

#include "platform/file_checks.hpp"

#include <system_error>

#ifndef DORVANE_RESOURCE_SUBDIR
#define DORVANE_RESOURCE_SUBDIR "lib/dorvane-flash"
#endif
// Where releases before 1.0.1 put the resource folder; a tree unpacked from
// one of them still runs.
#ifndef DORVANE_OLD_RESOURCE_SUBDIR
#define DORVANE_OLD_RESOURCE_SUBDIR "share/dorvane-flash"
#endif
#ifndef DORVANE_ESPTOOL_MARKER
#define DORVANE_ESPTOOL_MARKER "use-esptool-from-search-path"
#endif

namespace flash {

namespace fs = std::filesystem;

namespace {

bool is_existing_directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

RunContext detect_run_context(const fs::path& executable) {
    const fs::path exe_dir = fs::absolute(executable).lexically_normal().parent_path();
    const fs::path parent = exe_dir.parent_path();
    // An esptool of the package's own wins over a marker that an earlier
    // install of another form may have left behind.
    auto packaged = [&exe_dir](const fs::path& resources) {
        std::error_code ec;
        const bool marked = fs::exists(resources / DORVANE_ESPTOOL_MARKER, ec);
        return RunContext{true, exe_dir, resources, marked && !is_executable_file(resources / "esptool")};
    };

    if (exe_dir.filename() == "MacOS" && parent.filename() == "Contents" &&
        is_existing_directory(parent / "Resources")) {
        return packaged(parent / "Resources");
    }
    if (exe_dir.filename() == "bin") {
        for (const char* subdir : {DORVANE_RESOURCE_SUBDIR, DORVANE_OLD_RESOURCE_SUBDIR}) {
            const fs::path installed_resources = (parent / subdir).lexically_normal();
            if (is_existing_directory(installed_resources)) return packaged(installed_resources);
        }
    }
    return {false, exe_dir, exe_dir};
}

RunContext this_run_context() { return detect_run_context(running_executable()); }

bool uses_bundled_esptool(const RunContext& context) { return context.frozen && !context.esptool_from_search_path; }

}  // namespace flash
