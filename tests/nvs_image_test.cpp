// NVS partition images against what ESP-IDF's generator made from the same
// CSVs (tests/fixtures/nvs), and the rows it would not take.
#include "device/nvs_image.hpp"
#include "platform/digest.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace flash::test {
namespace {

// Checks the NVS partition image builder in two ways. First, images built from the fixture CSVs
// must equal, byte for byte, the .bin files kept beside them. Second, rows that must be refused
// have to yield one exact error text each, naming the CSV line and key. Both tests go through
// built_from, which parses the CSV with read_nvs_rows and only then builds the image. A parse
// error therefore comes back without building anything.
const std::filesystem::path NVS_FIXTURES = std::filesystem::path(TEST_FIXTURES) / "nvs";

// A parse error returns at once as an image with empty bytes and that error text. `folder` is
// where file rows look for their files, so "missing.pem" below resolves inside the fixtures
// folder.
NvsImage built_from(const std::string& csv, std::uint32_t size, const std::filesystem::path& folder = NVS_FIXTURES) {
    const NvsRows rows = read_nvs_rows(csv);
    if (!rows.error.empty()) return {"", rows.error};
    return build_nvs_image(rows.rows, size, folder);
}

TEST(NvsImage, IsByteForByteWhatEspIdfsGeneratorMakes) {
    struct Case {
        const char* csv;
        const char* expected;
        std::uint32_t size;
    };
    // every-type.csv is built at two partition sizes, so the page count changes the expected bytes
    // and not only the rows.
    const Case cases[] = {
        {"every-type.csv", "every-type.expected.bin", 0x5000},
        {"every-type.csv", "every-type-0x2000.expected.bin", 0x2000},
        {"multipage-blob.csv", "multipage-blob.expected.bin", 0x5000},
        {"string-limit.csv", "string-limit.expected.bin", 0x5000},
        {"namespaces.csv", "namespaces.expected.bin", 0x5000},
        {"blob-at-page-end.csv", "blob-at-page-end.expected.bin", 0x5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const NvsImage image = built_from(read_file(NVS_FIXTURES / c.csv), c.size);
        ASSERT_EQ(image.error, "");
        const std::string expected = read_file(NVS_FIXTURES / c.expected);
        // The sizes are compared first, so the byte loop never indexes past the end of a shorter
        // image.
        ASSERT_EQ(image.bytes.size(), expected.size());
        // The loop stops at the first differing byte and prints its index, which is easier to
        // trace than a diff of two binary strings.
        for (std::size_t at = 0; at < expected.size(); ++at) {
            ASSERT_EQ(static_cast<unsigned char>(image.bytes[at]), static_cast<unsigned char>(expected[at]))
                << "first difference at byte " << at;
        }
    }
    EXPECT_EQ(crc32_of("123456789", 0xFFFFFFFF), 0xD202D277U);  // ESP-IDF's esp_rom_crc32_le check value
}

TEST(NvsImage, RowsTheGeneratorWouldNotTakeAreRefusedByLineAndKey) {
    const std::string head = "key,type,encoding,value\nfactory,namespace,,\n";
    struct Case {
        std::string rows;
        std::string error;
    };
    const Case cases[] = {
        {"a_key_of_16_chars,data,u8,1\n", "line 3, key \"a_key_of_16_chars\": its key is longer than 15 characters"},
        {"level,data,u8,256\n", "line 3, key \"level\": the value 256 is out of the range of u8"},
        {"offset,data,i16,-32769\n", "line 3, key \"offset\": the value -32769 is out of the range of i16"},
        {"count,data,u32,0x10\n", "line 3, key \"count\": \"0x10\" is not a whole number"},
        {"name,data,string," + std::string(3968, 'x') + "\n",
         "line 3, key \"name\": it does not fit in one page (the generator keeps a string off a page's last entry: "
         "3967 characters at most)"},
        {"cert,file,string,missing.pem\n", "line 3, key \"cert\": its file " + (NVS_FIXTURES / "missing.pem").string() +
                                               " cannot be read"},
        {"key,data,hex2bin,abc\n", "line 3, key \"key\": its hex2bin value has an odd number of digits"},
        {"small,data,u8,1\nbig,file,binary,big.bin\n",  // 9000 bytes; two pages hold 8064
         "line 4, key \"big\": there is more data than the partition holds"},
        {"other,namespace,,\nfactory,namespace,,\n",
         "line 4, key \"factory\": the namespace \"factory\" is opened a second time"},
        {"x,data,float,1\n", "line 3, key \"x\": its encoding \"float\" is not one the generator takes for a data row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // 0x3000 is a small partition, so the 9000-byte file case overflows it.
        EXPECT_EQ(built_from(head + c.rows, 0x3000).error, c.error);
    }
    // A header with no "type" column is refused before any row is read, so the error carries no
    // line or key.
    EXPECT_EQ(built_from("key,data,u8,1\n", 0x3000).error, "its header names no \"type\" column");
    EXPECT_EQ(built_from("key,type,encoding,value\nlevel,data,u8,1\n", 0x3000).error,
              "line 2, key \"level\": it comes before any namespace row");
}

}  // namespace
}  // namespace flash::test
