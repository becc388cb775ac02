#include "platform/run_context.hpp"

#include <system_error>

#include <unistd.h>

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

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<RunContext>& context_override() {
    static std::optional<RunContext> value;
    return value;
}

const RunContext& detected_context() {
    static const RunContext context = detect_run_context(running_executable());
    return context;
}

const RunContext& context() {
    const auto& overridden = context_override();
    return overridden ? *overridden : detected_context();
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

bool is_frozen() { return context().frozen; }
fs::path app_dir() { return context().app_dir; }
fs::path bundled_dir() { return context().bundled_dir; }
bool uses_bundled_esptool() { return context().frozen && !context().esptool_from_search_path; }

namespace testing {
void override_run_context(std::optional<RunContext> value) { context_override() = std::move(value); }
}  // namespace testing

}  // namespace flash
