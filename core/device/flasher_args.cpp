/*
 * Reads ESP-IDF's flasher_args.json into a FlashSet. It bounds and parses the JSON, takes each
 * part's role from the part's own entry by offset, then reads every file that flash_files names
 * into memory, relative to the JSON's folder. read_set_file is the one reader of bytes, and it
 * also serves merged images; it reports a failure as a short phrase that the caller appends to the
 * file's shown name. The set is sorted and must hold a bootloader, a partition table and an app
 * before its settings and chip are taken. The first problem found ends the reading with its
 * message.
 */
#include "device/flasher_args.hpp"

#include "report/shown_text.hpp"
#include "platform/utf8_path.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace flash {

namespace fs = std::filesystem;

namespace {

// No flash is larger: a file beyond it is no part of a set.
constexpr std::uintmax_t LARGEST_FILE = 128ULL << 20;
// A flasher_args.json larger than 1 MiB is refused before it is read.
constexpr std::uintmax_t LARGEST_JSON = 1 << 20;

std::optional<std::uint32_t> offset_of(const std::string& text) {
    // Ten characters fit "0x" with eight hex digits or ten decimal ones, so stoull below cannot
    // overflow; "4294967296" still parses and is then refused as above 32 bits.
    if (text.empty() || text.size() > 10) return std::nullopt;
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        // Hex letters pass only after a "0x" prefix: without one, "1A" is refused because 'A' is
        // no decimal digit.
        if (!(std::isxdigit(static_cast<unsigned char>(c)) && (hex || std::isdigit(static_cast<unsigned char>(c))))) {
            return std::nullopt;
        }
    }
    const unsigned long long value = std::stoull(digits, nullptr, hex ? 16 : 10);
    if (value > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// ESP-IDF has named the table's part both ways.
std::string role_of(const std::string& name) { return name == "partition_table" ? PARTITION_TABLE_ROLE : name; }

const std::string* text_at(const nlohmann::json& object, const char* key) {
    // Null when the value is not an object, lacks the key or holds a non-string there, so callers
    // need no further type checks.
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) return nullptr;
    return &object.at(key).get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> read_set_file(const std::string& path, std::string& error) {
    std::error_code ec;
    // The error phrases are appended to the file's shown name, as in "<name> is missing".
    if (!fs::is_regular_file(path_from_utf8(path), ec)) {
        error = fs::exists(path_from_utf8(path), ec) ? "is not a file" : "is missing";
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(path_from_utf8(path), ec);
    // A size error from the filesystem comes first; otherwise the file is larger than
    // LARGEST_FILE, 128 MiB.
    if (ec || size > LARGEST_FILE) {
        error = ec ? "cannot be read: " + ec.message() : "is larger than any flash";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a bad stream counts as failure: reaching the end of the file sets eof and fail, and
    // that is how the read normally ends.
    if (in.bad()) {
        error = "cannot be read";
        return std::nullopt;
    }
    return bytes;
}

SetReading read_flasher_args(const std::string& json_path) {
    SetReading reading;
    const std::string shown = shown_text(json_path);
    std::error_code ec;
    // The size limit is checked only for a regular file; anything else goes on to read_set_file,
    // which names what is wrong.
    if (fs::is_regular_file(path_from_utf8(json_path), ec) && fs::file_size(path_from_utf8(json_path), ec) > LARGEST_JSON) {
        reading.error = shown + " is too large for a flasher_args.json";
        return reading;
    }
    std::string why;
    const std::optional<std::string> text = read_set_file(json_path, why);
    if (!text) {
        reading.error = shown + " " + why;
        return reading;
    }
    // Parsing without exceptions yields a discarded value on malformed text, so bad JSON becomes a
    // message instead of a throw.
    const nlohmann::json json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
        reading.error = shown + " is not JSON as ESP-IDF's build writes flasher_args.json";
        return reading;
    }
    if (!json.contains("flash_files") || !json.at("flash_files").is_object() || json.at("flash_files").empty()) {
        reading.error = shown + " names no flash_files";
        return reading;
    }
    // Each part's own entry names its role.
    std::map<std::uint32_t, std::string> roles;
    // Every top-level member is scanned; members without string "offset" and "file", such as
    // flash_files itself, are skipped.
    for (const auto& [name, entry] : json.items()) {
        const std::string* offset = text_at(entry, "offset");
        if (!offset || !text_at(entry, "file")) continue;
        if (const std::string* encrypted = text_at(entry, "encrypted"); encrypted && *encrypted == "true") {
            reading.error = shown + ": " + shown_text(name) + " is to be written encrypted, and this tool writes plain images only";
            return reading;
        }
        // emplace keeps the first name for an offset that two entries share; an offset that does
        // not parse gives no role.
        if (const auto at = offset_of(*offset)) roles.emplace(*at, role_of(name));
    }
    FlashSet set;
    set.source = json_path;
    const fs::path folder = path_from_utf8(json_path).parent_path();
    // nlohmann's default object keeps its keys in sorted text order, not numeric order, so the
    // files are put in offset order later.
    for (const auto& [offset_text, file] : json.at("flash_files").items()) {
        const std::optional<std::uint32_t> offset = offset_of(offset_text);
        if (!offset || !file.is_string()) {
            reading.error = shown + ": the flash_files entry " + shown_text(offset_text) + " is not an offset and a file";
            return reading;
        }
        const std::string& relative = file.get_ref<const std::string&>();
        SetFile part;
        part.offset = *offset;
        part.name = relative;
        const auto role = roles.find(*offset);
        // A file at an offset no part claims takes its file name's stem: "storage.bin" becomes the
        // role "storage".
        part.role = role != roles.end() ? role->second : utf8_from_path(path_from_utf8(relative).stem());
        // An absolute path is used as given; a relative one is resolved against the JSON's own
        // folder, not the working directory.
        const std::string path = path_from_utf8(relative).is_absolute() ? relative : utf8_from_path(folder / path_from_utf8(relative));
        const std::optional<std::string> bytes = read_set_file(path, why);
        if (!bytes) {
            // The message names the file's path, role and offset, then the reader's phrase.
            reading.error = shown_text(path) + " (" + shown_text(part.role) + " @ " + hex_text(part.offset) + ") " + why;
            return reading;
        }
        part.bytes = *bytes;
        set.files.push_back(std::move(part));
    }
    sort_by_offset(set);
    // otadata is not among the required roles; a set without it is accepted.
    for (const char* role : {BOOTLOADER_ROLE, PARTITION_TABLE_ROLE, APP_ROLE}) {
        if (!set.file(role)) {
            reading.error = shown + " names no " + role;
            return reading;
        }
    }
    if (json.contains("flash_settings")) {
        const nlohmann::json& settings = json.at("flash_settings");
        for (const auto& [key, field] : {std::pair{"flash_mode", &FlashSettings::mode}, std::pair{"flash_freq", &FlashSettings::freq},
                                         std::pair{"flash_size", &FlashSettings::size}}) {
            // Only string values are taken; a missing or non-string setting stays empty, which the
            // set reads as the bootloader's own.
            if (const std::string* value = text_at(settings, key)) set.settings.*field = *value;
        }
    }
    const std::string* chip = json.contains("extra_esptool_args") ? text_at(json.at("extra_esptool_args"), "chip") : nullptr;
    // A set without a non-empty chip name under extra_esptool_args is refused.
    if (!chip || chip->empty()) {
        reading.error = shown + " names no chip (extra_esptool_args)";
        return reading;
    }
    set.chip = *chip;
    reading.set = std::move(set);
    return reading;
}

}  // namespace flash
