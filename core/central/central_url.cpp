#include "central/central_url.hpp"

#include <cctype>
#include <regex>

namespace flash {

std::string url_without_password(const std::string& url) {
    std::string shown = url;
    const bool uri = shown.starts_with("postgresql://") || shown.starts_with("postgres://");
    if (uri) {
        // user:password@host: the userinfo ends at the last '@' before the path.
        const std::size_t begin = shown.find("://") + 3;
        std::size_t end = shown.find_first_of("/?", begin);
        if (end == std::string::npos) end = shown.size();
        const std::size_t at = shown.rfind('@', end);
        if (at != std::string::npos && at > begin) {
            const std::size_t colon = shown.find(':', begin);
            if (colon != std::string::npos && colon < at) shown.erase(colon, at - colon);
        }
        // ?password=… or &password=…
        shown = std::regex_replace(shown, std::regex("([?&])password=[^&]*&?"), "$1");
        if (shown.ends_with('?') || shown.ends_with('&')) shown.pop_back();
        return shown;
    }
    // Keyword form: password=value or password='value with blanks'.
    shown = std::regex_replace(shown, std::regex("\\s*\\bpassword\\s*=\\s*('([^'\\\\]|\\\\.)*'|\\S*)"), "");
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.front()))) shown.erase(0, 1);
    return shown;
}

}  // namespace flash
