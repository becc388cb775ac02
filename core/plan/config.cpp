/*
 * Reads version.json into a JSON value and answers each question the run asks of it, with a
 * default for every missing key. parse_config screens a text in two passes: a SAX pass that only
 * counts nesting, then a full parse whose result must be an object with the right types for
 * firmware, baud and baud_try. load_cfg tries the tool's own folder, then its bundled folder, and
 * falls back to default_config. The configured_* readers and baud helpers then read that value;
 * complete_baud_list must come before baud_list_of when only baud is given.
 */
#include "plan/config.hpp"

#include "platform/file_checks.hpp"
#include "platform/path_exists.hpp"
#include "platform/run_context.hpp"
#include "report/shown_text.hpp"

#include <algorithm>
#include <cctype>
#include <new>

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
    // Depth counts open objects and arrays together, so 65 nested brackets push it to 65, over
    // MAX_CONFIG_DEPTH, and the false return makes sax_parse stop and fail.
    bool start_object(std::size_t) override { return ++depth_ <= MAX_CONFIG_DEPTH; }
    bool key(string_t&) override { return true; }
    bool end_object() override { --depth_; return true; }
    bool start_array(std::size_t) override { return ++depth_ <= MAX_CONFIG_DEPTH; }
    bool end_array() override { --depth_; return true; }
    // A syntax error fails the first pass too, so the full parse only ever sees text that is well
    // formed and shallow enough.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    int depth_ = 0;
};

// An integer or a text passes; a float, boolean or null does not. Whether a text is a usable rate
// is left to is_usable_baud.
bool is_baud_value(const json& value) { return value.is_number_integer() || value.is_string(); }

// A name with a NUL in it would show one path and open another.
bool is_usable_name(const json& value) {
    return value.is_string() && value.get_ref<const std::string&>().find('\0') == std::string::npos;
}

// Only firmware, baud and baud_try are typed here; other keys may hold anything, since each reader
// checks or converts its own.
bool has_usable_types(const json& doc) {
    if (!doc.is_object()) return false;
    if (auto it = doc.find("firmware"); it != doc.end() && !is_usable_name(*it)) return false;
    if (auto it = doc.find("baud"); it != doc.end() && !is_baud_value(*it)) return false;
    if (auto it = doc.find("baud_try"); it != doc.end()) {
        if (!it->is_array() || !std::all_of(it->begin(), it->end(), is_baud_value)) return false;
    }
    return true;
}

// Trims whitespace at both ends, then lowers ASCII letters byte by byte: "  Off\n" becomes "off",
// and an all-blank text becomes empty.
std::string trimmed_lower(const std::string& text) {
    auto is_blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(text.begin(), text.end(), is_blank);
    auto last = std::find_if_not(text.rbegin(), text.rend(), is_blank).base();
    std::string out = first < last ? std::string(first, last) : std::string();
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Used whole when no version.json can be read; keys it leaves out, such as boot_check, record or
// chain, take each reader's own default.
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
    // The first pass builds no value, so a deep document is turned away before anything deep is
    // constructed.
    DepthCheck depth_check;
    if (!json::sax_parse(text, &depth_check)) return std::nullopt;
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !has_usable_types(doc)) return std::nullopt;
    return doc;
}

FlashConfig load_cfg(const RunContext& place) {
    // The app folder's file wins whole over the bundled one; keys from the two are never merged.
    for (const fs::path& candidate : {place.app_dir / "version.json", place.bundled_dir / "version.json"}) {
        if (!path_exists(candidate)) continue;
        try {
            // A missing, oversized or non-regular file gives no text, and a text parse_config
            // passes over gives no value; either way the next candidate is tried.
            if (auto text = read_small_regular_file(candidate, MAX_CONFIG_BYTES)) {
                if (auto cfg = parse_config(*text)) return *cfg;
            }
        } catch (const std::bad_alloc&) {
            // Out of memory while reading or parsing: unreadable, like any other.
        }
    }
    return default_config();
}

// Null, zero, empty texts, empty arrays and empty objects are false; any other value, including
// the texts "yes" or "2", is true.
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
            const std::string word = trimmed_lower(text);
            // Only these four words, after trimming and lowering, count as false: " NO " is false,
            // "nope" is true.
            return word != "false" && word != "0" && word != "no" && word != "off";
        }
        case json::value_t::array:
        case json::value_t::object: return !value.empty();
        default: return true;
    }
}

std::string display_text(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string baud_text(const json& value) { return display_text(value); }

// Length, then ASCII digits, then at least one nonzero digit: "0" and "000" fail, "00115200"
// passes, and an 11-digit text fails on length.
bool is_usable_baud(std::string_view text) {
    return !text.empty() && text.size() <= MAX_BAUD_DIGITS &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           text.find_first_not_of('0') != std::string_view::npos;
}

namespace {

std::string shown_value(const FlashConfig& cfg, const char* key, const char* fallback) {
    return cfg.contains(key) ? shown_text(display_text(cfg[key])) : std::string(fallback);
}

}  // namespace

std::string configured_name(const FlashConfig& cfg) { return shown_value(cfg, "name", "Dorvane"); }

std::string configured_version(const FlashConfig& cfg) { return shown_value(cfg, "version", ""); }

std::string configured_firmware(const FlashConfig& cfg) {
    // parse_config passes over a file whose `firmware` is no text.
    return cfg.contains("firmware") ? cfg["firmware"].get<std::string>() : std::string("firmware.bin");
}

bool configured_full_erase(const FlashConfig& cfg) { return cfg.contains("erase") && truth_value(cfg["erase"]); }

// Unlike erase, only a JSON true counts here; the text "true" or the number 1 leaves the check
// off.
bool configured_boot_check(const FlashConfig& cfg) {
    return cfg.contains("boot_check") && cfg["boot_check"].is_boolean() && cfg["boot_check"].get<bool>();
}

std::string configured_central(const FlashConfig& cfg) {
    return cfg.contains("central") && cfg["central"].is_string() ? cfg["central"].get<std::string>() : std::string();
}

// A boot check forces the security read whatever security_check says.
bool configured_security_check(const FlashConfig& cfg) {
    if (configured_boot_check(cfg)) return true;
    return cfg.contains("security_check") && cfg["security_check"].is_boolean() && cfg["security_check"].get<bool>();
}

// The only key here whose missing value means true.
bool configured_chain(const FlashConfig& cfg) { return !cfg.contains("chain") || truth_value(cfg["chain"]); }

bool configured_record(const FlashConfig& cfg) {
    return cfg.contains("record") && cfg["record"].is_boolean() && cfg["record"].get<bool>();
}

void complete_baud_list(FlashConfig& cfg) {
    if (cfg.contains("baud_try")) return;
    // The baud value heads the list unchecked: {"baud": 115200} gives [115200, 460800, 230400,
    // 115200]. A present baud_try is kept even when baud is also given.
    const nlohmann::json first = cfg.contains("baud") ? cfg["baud"] : nlohmann::json(921600);
    cfg["baud_try"] = nlohmann::json::array({first, 460800, 230400, 115200});
}

// Empty when baud_try is missing, so complete_baud_list must run first; entries are converted to
// text, not validated.
std::vector<std::string> baud_list_of(const FlashConfig& cfg) {
    std::vector<std::string> baud_list;
    if (cfg.contains("baud_try")) {
        for (const auto& entry : cfg["baud_try"]) baud_list.push_back(baud_text(entry));
    }
    return baud_list;
}

}  // namespace flash
