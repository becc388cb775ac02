/*
 * Windows forms of the search-path test, which delegates to find_on_search_path, and of a program
 * path, which appends ".exe" through wide text.
 */
#include "platform/executable_lookup.hpp"

#include "platform/search_path.hpp"
#include "platform/wide_text.hpp"

#include <system_error>

namespace flash {

bool found_on_search_path(const std::string& name) { return !find_on_search_path(name).empty(); }

std::string executable_in(const std::filesystem::path& folder, std::string_view name) {
    return utf8_from_wide((folder / wide_from_utf8(std::string(name) + ".exe")).wstring());
}

}  // namespace flash
