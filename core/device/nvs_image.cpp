/*
 * Builds an NVS partition image from CSV rows, following the generator's page layout and refusing
 * the rows it would not take. read_nvs_rows turns CSV text into rows; build_nvs_image checks each
 * row's key and type, decodes its value with stored_value and hands it to a Builder. The Builder
 * keeps a list of 4 KiB pages, writes 32-byte entries into the last one, and starts a new page
 * when a row does not fit, marking the old one full. finish pads the image with empty pages and a
 * reserved last page unless the partition is under three pages. A refusal is an exception carrying
 * its reason, which build_nvs_image turns into a message naming the row's line and key.
 */
#include "device/nvs_image.hpp"

#include "device/csv_rows.hpp"
#include "device/little_endian.hpp"
#include "platform/digest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

namespace flash {

namespace {

constexpr std::size_t PAGE_SIZE = 4096;
// A page is a 32-byte header, a 32-byte bitmap of entry states, then entries: 64 + 126 * 32 =
// 4096.
constexpr int MAX_ENTRIES = 126;
constexpr std::size_t ENTRY_SIZE = 32;
constexpr std::size_t FIRST_ENTRY = 64;
// Page states kept in the header's first word: an active page still takes entries, a full one does
// not.
constexpr std::uint32_t ACTIVE = 0xFFFFFFFE, FULL = 0xFFFFFFFC;
// The version byte of each page header, and the chunk index given to every entry that is not a
// blob's data chunk.
constexpr std::uint8_t VERSION2 = 0xFE, CHUNK_ANY = 0xFF;
// Entry type codes for a string, a blob, a blob data chunk and a blob index.
constexpr std::uint8_t SZ = 0x21, BLOB = 0x41, BLOB_DATA = 0x42, BLOB_IDX = 0x48;
constexpr std::size_t MAX_STRING = 4000;  // the generator's max_blob_size for strings in version 2
constexpr std::size_t MAX_KEY = 15;

// A row the generator would not take: the reason, in its words or ours.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown when a row does not fit the current page; with_new_page_if_full catches it and retries on
// a new page, so it never leaves the Builder.
struct PageFull {};

// Little-endian writers into a string that already holds bytes at those offsets.
void put16(std::string& at, std::size_t offset, std::uint32_t value) {
    at[offset] = static_cast<char>(value & 0xFF);
    at[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& at, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An entry's CRC covers bytes 0 to 3 and 8 to 31.
void set_entry_crc(std::string& entry) {
    // The CRC's own field, bytes 4 to 7, is left out of what it covers.
    put32(entry, 4, crc32_of(entry.substr(0, 4) + entry.substr(8, 24), 0xFFFFFFFF));
}

// One 4 KiB page, all 0xFF like erased flash, with the count of entries written so far.
struct Page {
    int entry_num = 0;
    std::string bytes = std::string(PAGE_SIZE, '\xFF');

    // An empty page stays all 0xFF; any other gets an active header with its sequence number at 4,
    // the version at 8 and a CRC over bytes 4 to 27 at 28.
    Page(std::uint32_t number, bool empty) {
        if (empty) return;
        std::string header(32, '\xFF');
        put32(header, 0, ACTIVE);
        put32(header, 4, number);
        header[8] = static_cast<char>(VERSION2);
        put32(header, 28, crc32_of(std::string_view(header).substr(4, 24), 0xFFFFFFFF));
        bytes.replace(0, 32, header);
    }

    // `data` at the next entry, `entries` of them marked written (11 to 10).
    void write(const std::string& data, int entries) {
        // `data` may span several entries; it is copied whole from the next free entry's offset.
        bytes.replace(FIRST_ENTRY + ENTRY_SIZE * static_cast<std::size_t>(entry_num), data.size(), data);
        for (int i = 0; i < entries; ++i) {
            const int bit = entry_num * 2;
            // Each entry has two bits in the bitmap at 32: entry 5 is bit 10, so bit 2 of byte 33
            // is cleared.
            bytes[32 + static_cast<std::size_t>(bit / 8)] =
                static_cast<char>(static_cast<unsigned char>(bytes[32 + static_cast<std::size_t>(bit / 8)]) &
                                  ~(1U << (bit & 7)));
            ++entry_num;
        }
    }
};

std::string entry_head(std::uint8_t ns, const std::string& key) {
    // The key goes in bytes 8 to 23, zero filled, so a key of at most 15 characters keeps a
    // terminating NUL; byte 0 is the namespace index, and bytes 1 to 3 and 24 to 31 stay 0xFF for
    // the caller.
    std::string entry(32, '\xFF');
    entry[0] = static_cast<char>(ns);
    entry.replace(8, 16, std::string(16, '\0'));
    entry.replace(8, key.size(), key);
    return entry;
}

struct IntegerType {
    const char* name;
    std::uint8_t code;
    int bytes;
    bool is_signed;
};
// Each code's low nibble is the value's size in bytes, with 0x10 added for signed types.
constexpr std::array<IntegerType, 8> INTEGERS{{{"u8", 0x01, 1, false},
                                               {"i8", 0x11, 1, true},
                                               {"u16", 0x02, 2, false},
                                               {"i16", 0x12, 2, true},
                                               {"u32", 0x04, 4, false},
                                               {"i32", 0x14, 4, true},
                                               {"u64", 0x08, 8, false},
                                               {"i64", 0x18, 8, true}}};

const IntegerType* integer_type(const std::string& encoding) {
    for (const IntegerType& type : INTEGERS) {
        if (encoding == type.name) return &type;
    }
    return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Strips these six ASCII whitespace characters from both ends only.
std::string stripped(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// As Python's int() reads a decimal text, then packed as struct packs the
// type: little-endian, in range or refused.
std::uint64_t integer_bits(const std::string& value, const IntegerType& type) {
    const std::string text = stripped(value);
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::uint64_t magnitude = 0;
    bool digits = false, too_large = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        // An underscore is skipped only after a digit and before a non-underscore: "1_000" reads
        // as 1000, while "_1", "1_" and "1__0" reach the digit check and are refused.
        if (c == '_' && digits && at + 1 < text.size() && text[at + 1] != '_') continue;
        if (c < '0' || c > '9') throw Refusal("\"" + value + "\" is not a whole number");
        digits = true;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Overflow is only flagged, so the rest of the text is still read and any non-digit in it
        // is reported first.
        if (magnitude > (UINT64_MAX - digit) / 10) too_large = true;
        magnitude = magnitude * 10 + digit;
    }
    if (!digits) throw Refusal("\"" + value + "\" is not a whole number");
    const int bits = type.bytes * 8;
    // The largest magnitude each sign takes: 2^bits - 1, or 2^(bits-1) - 1 and 2^(bits-1).
    const std::uint64_t positive_max = type.is_signed ? (std::uint64_t{1} << (bits - 1)) - 1
                                       : bits == 64   ? UINT64_MAX
                                                      : (std::uint64_t{1} << bits) - 1;
    // For i8, positive values up to 127 and negative magnitudes up to 128; unsigned types take no
    // negative magnitude but zero, so "-0" passes.
    const std::uint64_t negative_max = type.is_signed ? std::uint64_t{1} << (bits - 1) : 0;
    if (too_large || magnitude > (negative ? negative_max : positive_max)) {
        throw Refusal(std::string("the value ") + value + " is out of the range of " + type.name);
    }
    const std::uint64_t small = magnitude;
    // Two's complement: "-128" for i8 gives 0xFFFFFFFFFFFFFF80, of which write_primitive keeps
    // only the low byte 0x80.
    return negative ? ~small + 1 : small;
}

std::string hex_bytes(const std::string& value) {
    const std::string text = stripped(value);
    // Pairs of digits, high nibble first: "0aFF" gives the bytes 0x0A and 0xFF.
    if (text.size() % 2 != 0) throw Refusal("its hex2bin value has an odd number of digits");
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto nibble = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw Refusal("its hex2bin value holds a character that is no hexadecimal digit");
        };
        bytes += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
    }
    return bytes;
}

// As binascii.a2b_base64 reads it: what is not of the alphabet is skipped;
// the padding must be whole.
std::string base64_bytes(const std::string& value) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t buffer = 0;
    int bits = 0, quad = 0, pads = 0;
    for (const char c : value) {
        if (c == '=') {
            // '=' counts only once at least two characters of the quad are in; when padding
            // completes the quad, decoding stops.
            if (quad >= 2 && ++pads + quad == 4) break;
            continue;
        }
        const std::size_t index = ALPHABET.find(c);
        if (index == std::string::npos) continue;
        // A character of the alphabet after padding has begun is refused.
        if (pads > 0) throw Refusal("its base64 value is not valid base64");
        buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
        bits += 6;
        quad = (quad + 1) % 4;
        if (bits >= 8) {
            bits -= 8;
            // A byte is emitted as soon as eight bits gather; leftover bits short of a byte are
            // dropped.
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // "QQ==" passes, with quad 2 plus 2 pads making 4, and decodes to the one byte "A"; "QQ=" ends
    // with 3 and is refused.
    if (quad != 0 && quad + pads != 4) throw Refusal("its base64 value is not valid base64 (incomplete padding)");
    return bytes;
}

bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the number of continuation bytes: 110 one, 1110 two,
        // 11110 three; a stray continuation byte or anything else is refused.
        const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        // A sequence cut short by the end of the text is refused.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0xC0) != 0x80) return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

bool is_ascii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Lays out rows into pages in the order they arrive. The constructor opens the first page, so
// page() always has one to return.
class Builder {
public:
    Builder(std::uint32_t partition_size) {
        // Under three pages the image keeps no reserved empty page, and all of its room takes
        // data.
        read_only_ = partition_size < 3 * PAGE_SIZE;
        // For a 0x5000 partition: five pages, four for data and the reserved last one.
        room_ = read_only_ ? partition_size : partition_size - PAGE_SIZE;  // the last page stays empty
        new_page(false);
    }

    void write_namespace(const std::string& name) {
        // The generator would write the rows that follow into the latest
        // namespace, not this one.
        if (namespaces_.contains(name)) throw Refusal("the namespace \"" + name + "\" is opened a second time");
        // Namespace indexes count from 1; the namespace's own entry is a u8 in namespace 0 whose
        // value is that index.
        namespaces_[name] = ++namespace_count_;
        with_new_page_if_full([&] { write_primitive(name, namespace_count_, *integer_type("u8"), 0); });
    }

    void write_data(const std::string& key, const std::string& encoding, const std::string& bytes) {
        if (namespace_count_ == 0) throw Refusal("it comes before any namespace row");
        // Data goes into the namespace opened most recently.
        const auto ns = static_cast<std::uint8_t>(namespace_count_);
        if (const IntegerType* type = integer_type(encoding)) {
            const std::uint64_t bits = integer_bits(bytes, *type);
            with_new_page_if_full([&] { write_primitive(key, bits, *type, ns); });
        } else {
            with_new_page_if_full([&] { write_varlen(key, bytes, encoding, ns); });
        }
    }

    std::string finish() {
        if (!read_only_) {
            while (room_ > 0) new_page(true);
            pages_.emplace_back(static_cast<std::uint32_t>(pages_.size()), true);  // the reserved page
        }
        std::string image;
        for (const Page& page : pages_) image += page.bytes;
        return image;
    }

private:
    Page& page() { return pages_.back(); }

    void new_page(bool empty) {
        // The page being left is marked full only when a data page follows and it was still
        // active; padding with empty pages leaves it active.
        if (!pages_.empty() && !empty && le32(page().bytes, 0) == ACTIVE) put32(page().bytes, 0, FULL);
        // Checked before room_ is reduced, so room_ never wraps below zero.
        if (room_ == 0) throw Refusal("there is more data than the partition holds");
        room_ -= PAGE_SIZE;
        pages_.emplace_back(static_cast<std::uint32_t>(pages_.size()), empty);
    }

    // As the generator: a row that does not fit the page goes whole to a new one.
    template <typename Write>
    void with_new_page_if_full(Write write) {
        // Each write throws PageFull before writing anything, so repeating it on a new page writes
        // the row once.
        try {
            write();
        } catch (const PageFull&) {
            new_page(false);
            try {
                write();
            } catch (const PageFull&) {
                // A row that fails on a fresh page cannot fit in any page.
                throw Refusal("it does not fit in one page (the generator keeps a string off a page's last "
                              "entry: 3967 characters at most)");
            }
        }
    }

    void write_primitive(const std::string& key, std::uint64_t bits, const IntegerType& type, std::uint8_t ns) {
        // All 126 entries used: the page has no room.
        if (page().entry_num >= MAX_ENTRIES) throw PageFull{};
        std::string entry = entry_head(ns, key);
        entry[1] = static_cast<char>(type.code);
        entry[2] = 1;
        entry[3] = static_cast<char>(CHUNK_ANY);
        // Only the type's own bytes of the value go in from byte 24; the rest stay 0xFF.
        for (int i = 0; i < type.bytes; ++i) entry[24 + static_cast<std::size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        set_entry_crc(entry);
        page().write(entry, 1);
    }

    void write_varlen(const std::string& key, const std::string& data, const std::string& encoding, std::uint8_t ns) {
        const bool string = encoding == "string";
        if (string && data.size() > MAX_STRING) {
            // `data` holds the string's NUL, so the length shown leaves it out; MAX_STRING's 4000
            // bytes are 3999 characters.
            throw Refusal("its string of " + std::to_string(data.size() - 1) + " bytes is longer than the 3999 NVS takes");
        }
        // Entries the data takes, rounded up: a 33-byte string needs 2.
        const int data_entries = static_cast<int>((data.size() + 31) / 32);
        if (page().entry_num >= MAX_ENTRIES) throw PageFull{};
        // A string and its header must end before the page's last entry: on a fresh page that
        // allows 124 data entries, 3968 bytes with the NUL.
        if (string && page().entry_num + data_entries + 1 >= MAX_ENTRIES) throw PageFull{};
        std::string entry = entry_head(ns, key);
        entry[3] = static_cast<char>(CHUNK_ANY);
        if (string) {
            entry[1] = static_cast<char>(SZ);
            // The span counts the header entry and its data entries; bytes 24 and 25 then take the
            // size with the NUL, and 28 to 31 the data's CRC.
            entry[2] = static_cast<char>(data_entries + 1);
            put16(entry, 24, static_cast<std::uint32_t>(data.size()));
            put32(entry, 28, crc32_of(data, 0xFFFFFFFF));
            set_entry_crc(entry);
            page().write(entry, 1);
            page().write(data, data_entries);
            return;
        }
        entry[1] = static_cast<char>(BLOB);
        // binary, hex2bin and base64 values all become blobs.
        write_blob(entry, data);
    }

    // Version 2: chunks, none crossing a page, then the index.
    void write_blob(std::string entry, const std::string& data) {
        std::size_t remaining = data.size(), offset = 0;
        std::uint8_t chunks = 0;
        while (true) {
            // Bytes left on this page after one entry for the chunk's header: at entry 1, 124 * 32
            // = 3968.
            const std::size_t tailroom = static_cast<std::size_t>(MAX_ENTRIES - page().entry_num - 1) * ENTRY_SIZE;
            const std::size_t chunk = std::min(tailroom, remaining);
            remaining -= chunk;
            const int chunk_entries = static_cast<int>((chunk + 31) / 32);
            entry[1] = static_cast<char>(BLOB_DATA);
            entry[2] = static_cast<char>(chunk_entries + 1);
            entry[3] = static_cast<char>(chunks);
            put16(entry, 24, static_cast<std::uint32_t>(chunk));
            const std::string piece = data.substr(offset, chunk);
            put32(entry, 28, crc32_of(piece, 0xFFFFFFFF));
            set_entry_crc(entry);
            page().write(entry, 1);
            page().write(piece, chunk_entries);
            ++chunks;
            // A new page follows when data remains, or when not even one entry is left for the
            // index. A 5000-byte blob from entry 1: chunk 0 takes 3968 bytes and a page starts;
            // chunk 1 takes the other 1032 there in 33 entries, leaving room, so the index follows
            // on that page with a count of 2.
            if (remaining > 0 || tailroom - chunk < ENTRY_SIZE) new_page(false);
            offset += chunk;
            if (remaining == 0) break;
        }
        // The index keeps the header's namespace and key; bytes 24 to 31 are cleared before the
        // total size and chunk count go in.
        entry.replace(24, 8, std::string(8, '\xFF'));
        entry[1] = static_cast<char>(BLOB_IDX);
        entry[2] = 1;
        entry[3] = static_cast<char>(CHUNK_ANY);
        put32(entry, 24, static_cast<std::uint32_t>(data.size()));
        entry[28] = static_cast<char>(chunks);
        entry[29] = 0;  // chunk start
        set_entry_crc(entry);
        page().write(entry, 1);
    }

    bool read_only_ = false;
    std::size_t room_ = 0;
    std::vector<Page> pages_;
    std::map<std::string, int> namespaces_;
    int namespace_count_ = 0;
};

std::string file_content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened refuses the row that names it.
    if (!in) throw Refusal("its file " + path.string() + " cannot be read");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The generator adds entries of its own for these Wi-Fi keys.
bool is_wifi_key(const std::string& key) {
    return key == "ap.ssid" || key == "ap.passwd" || key == "ap.authmode" || key == "sta.ssid" || key == "sta.pswd";
}

// The value as the generator stores it: decoded, a string with its NUL.
std::string stored_value(const NvsRow& row, const std::filesystem::path& folder) {
    const bool from_file = row.type == "file";
    std::string value = row.value;
    // A file row's value is a path, taken relative to the CSV's folder unless absolute; its
    // contents are then decoded by the encoding as a data row's value would be.
    if (from_file) {
        const std::filesystem::path path(row.value);
        value = file_content(path.is_absolute() ? path : folder / path);
    }
    const std::string& e = row.encoding;
    if (e == "hex2bin") return hex_bytes(value);
    if (e == "base64") return base64_bytes(value);
    if (e == "string") {
        if (!valid_utf8(value)) throw Refusal("its string is not UTF-8 text");
        return value + '\0';
    }
    if (e == "binary") {
        // The generator counts a data row's characters, not its bytes.
        if (!from_file && !is_ascii(value)) throw Refusal("its binary value holds characters other than ASCII");
        return value;
    }
    // Integer encodings pass their text on for write_data to parse; a file row with one falls
    // through and is refused.
    if (integer_type(e) && !from_file) return value;
    throw Refusal("its encoding \"" + e + "\" is not one the generator takes for a " + row.type + " row");
}

}  // namespace

NvsImage build_nvs_image(const std::vector<NvsRow>& rows, std::uint32_t partition_size,
                         const std::filesystem::path& folder) {
    NvsImage image;
    // Zero, or a size that is not a multiple of 4096, is refused before any page is built.
    if (partition_size < PAGE_SIZE || partition_size % PAGE_SIZE != 0) {
        image.error = "the partition's size " + std::to_string(partition_size) + " is not a multiple of 4096";
        return image;
    }
    // The row being handled, so that a refusal can name its line and key; reset before finish, so
    // a refusal from there names neither.
    const NvsRow* current = nullptr;
    try {
        Builder builder(partition_size);
        for (const NvsRow& row : rows) {
            current = &row;
            // These key checks come before the type check, so a namespace row too needs a key of 1
            // to 15 ASCII characters.
            if (row.key.empty()) throw Refusal("its key is empty");
            if (row.key.size() > MAX_KEY) throw Refusal("its key is longer than 15 characters");
            if (!is_ascii(row.key)) throw Refusal("its key holds characters other than ASCII");
            if (row.type == "namespace") {
                builder.write_namespace(row.key);
                continue;
            }
            if (row.type != "data" && row.type != "file") throw Refusal("its type \"" + row.type + "\" is not namespace, data or file");
            if (is_wifi_key(row.key)) throw Refusal("the generator adds Wi-Fi entries of its own for this key");
            // stored_value runs first, so a row whose value will not decode is refused even before
            // any namespace is open.
            builder.write_data(row.key, row.encoding, stored_value(row, folder));
        }
        current = nullptr;
        image.bytes = builder.finish();
    } catch (const Refusal& refusal) {
        image.error = current ? "line " + std::to_string(current->line) + ", key \"" + current->key + "\": " + refusal.what()
                              : std::string(refusal.what());
    }
    return image;
}

NvsRows read_nvs_rows(const std::string& text) {
    NvsRows result;
    const CsvRows csv = read_csv_rows(text, /*skip_comments=*/true);
    if (!csv.error.empty()) {
        result.error = csv.error;
        return result;
    }
    // All four columns must appear in the header, in any order.
    for (const char* column : {"key", "type", "encoding", "value"}) {
        if (std::find(csv.header.begin(), csv.header.end(), column) == csv.header.end()) {
            result.error = std::string("its header names no \"") + column + "\" column";
            return result;
        }
    }
    for (const CsvRow& row : csv.rows) {
        // A field missing from a row becomes empty text; an empty key is then refused by
        // build_nvs_image.
        result.rows.push_back({row.line, row.field("key").value_or(""), row.field("type").value_or(""),
                               row.field("encoding").value_or(""), row.field("value").value_or("")});
    }
    return result;
}

}  // namespace flash
