/*
 * Loads the flashing configuration from the first version.json that reads and parses, the app
 * folder's before the bundled one, and otherwise from built-in defaults. Parsing first runs a SAX
 * pass that only counts nesting and gives up past MAX_CONFIG_DEPTH. It then builds the document
 * and checks that firmware, baud and baud_try have usable types; other keys pass unchecked.
 * truth_value and display_text read loosely typed values as a flag or as text.
 */
#include "config.hpp"

#include "path_exists.hpp"
#include "run_context.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

namespace flash {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Rejects documents nested deeper than the limit before any value is built:
// copying or printing a very deep value would overflow the stack.
class DepthCheck final : public nlohmann::json_sax<json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Each object or array adds one level; returning false aborts sax_parse, so a document one
    // level past the limit fails before the full parse.
    bool start_object(std::size_t) override { return ++depth_ <= MAX_CONFIG_DEPTH; }
    bool key(string_t&) override { return true; }
    bool end_object() override { --depth_; return true; }
    bool start_array(std::size_t) override { return ++depth_ <= MAX_CONFIG_DEPTH; }
    bool end_array() override { --depth_; return true; }
    // A syntax error also fails this pass, so malformed text is rejected here.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    int depth_ = 0;
};

// A baud may be a number or text; only integers count as numbers, so 115200.0 is refused.
bool is_baud_value(const json& value) { return value.is_number_integer() || value.is_string(); }

bool has_usable_types(const json& doc) {
    if (!doc.is_object()) return false;
    if (auto it = doc.find("firmware"); it != doc.end() && !it->is_string()) return false;
    if (auto it = doc.find("baud"); it != doc.end() && !is_baud_value(*it)) return false;
    if (auto it = doc.find("baud_try"); it != doc.end()) {
        // Every element must be a baud; an empty baud_try passes because all_of holds over no
        // elements.
        if (!it->is_array() || !std::all_of(it->begin(), it->end(), is_baud_value)) return false;
    }
    return true;
}

std::optional<std::string> read_file(const fs::path& p) {
    // Reading a folder throws from inside the stream buffer; any such
    // failure only passes the candidate over.
    try {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Only a hard read error (badbit) discards the text.
        if (in.bad()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string trimmed_lower(const std::string& text) {
    auto is_blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(text.begin(), text.end(), is_blank);
    auto last = std::find_if_not(text.rbegin(), text.rend(), is_blank).base();
    // In all-blank text, first is not before last, which gives an empty word.
    std::string out = first < last ? std::string(first, last) : std::string();
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

FlashConfig default_config() {
    return json{{"name", "Dorvane X"},
                {"version", ""},
                {"firmware", "firmware.bin"},
                {"erase", false},
                {"baud_try", json::array({921600, 460800, 230400, 115200})}};
}

std::optional<FlashConfig> parse_config(std::string_view text) {
    // The library skips a byte-order mark silently; the format forbids one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    DepthCheck depth_check;
    if (!json::sax_parse(text, &depth_check)) return std::nullopt;
    // With exceptions off, a failed parse returns a discarded value instead of throwing.
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !has_usable_types(doc)) return std::nullopt;
    return doc;
}

FlashConfig load_cfg() {
    // An unreadable or invalid file in the app folder is passed over for the bundled one without a
    // report.
    for (const fs::path& candidate : {app_dir() / "version.json", bundled_dir() / "version.json"}) {
        if (!path_exists(candidate)) continue;
        if (auto text = read_file(candidate)) {
            if (auto cfg = parse_config(*text)) return *cfg;
        }
    }
    return default_config();
}

bool truth_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return value.get<double>() != 0.0;
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (text.empty()) return false;
            // Text is trimmed and lowered, so " No " and "OFF" are false, while "yes", "2" or
            // "nope" are true.
            const std::string word = trimmed_lower(text);
            return word != "false" && word != "0" && word != "no" && word != "off";
        }
        case json::value_t::array:
        case json::value_t::object: return !value.empty();
        // The remaining types, binary and discarded, count as true.
        default: return true;
    }
}

std::string display_text(const json& value) {
    // Strings are shown bare and any other value as compact JSON, so 921600 gives 921600 and true
    // gives true.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string baud_text(const json& value) { return display_text(value); }

}  // namespace flash
