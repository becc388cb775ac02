// What the flash below the apps says about whether the controller can start
// what the plan writes, judged before anything is erased.
#include "device/boot_layout.hpp"
#include "partition_table_builder.hpp"

#include <gtest/gtest.h>

namespace flash::test {
namespace {

constexpr std::uint64_t IMAGE = 0x93000;
const LayoutRead ESP32_READ{0x1000, 0x7C00};

TEST(BootLayout, RefusesEveryLayoutThatWouldNotStartTheWrittenApp) {
    std::vector<Partition> factory_and_ota = dorvane_partitions();
    factory_and_ota.insert(factory_and_ota.begin() + 2, {0x00, 0x00, 0x290000, 0x100000, "factory"});
    factory_and_ota.back().offset = 0x390000;
    std::vector<Partition> small_slots = dorvane_partitions();
    small_slots[2].size = 0x80000;
    std::vector<Partition> no_otadata = dorvane_partitions();
    no_otadata.erase(no_otadata.begin() + 1);
    std::string bad_md5 = partition_table(dorvane_partitions());
    bad_md5[0x2F] ^= 1;  // a changed label byte
    const std::vector<Partition> makers_single_app{{0x01, 0x02, 0x9000, 0x6000, "nvs"},
                                                   {0x01, 0x01, 0xF000, 0x1000, "phy_init"},
                                                   {0x00, 0x00, 0x10000, 0x100000, "factory"}};
    struct Case {
        const char* what;
        std::string flash;
        LayoutFault fault;
        std::string message;
    };
    const Case cases[] = {
        {"the Dorvane X layout", flash_below_apps(partition_table(dorvane_partitions())), LayoutFault::none, ""},
        {"a table without its MD5 entry", flash_below_apps(partition_table(dorvane_partitions(), false)),
         LayoutFault::none, ""},
        {"a module fresh from its maker", std::string(0x7C00, '\xFF'), LayoutFault::no_bootloader,
         "This controller has no bootloader. It needs a full factory image, not an app update."},
        {"a bootloader and no table", flash_below_apps(std::string(0xC00, '\xFF')), LayoutFault::no_partition_table,
         "This controller has no valid partition table. It needs a full factory image, not an app update."},
        {"a table whose MD5 does not match", flash_below_apps(bad_md5), LayoutFault::no_partition_table,
         "This controller has no valid partition table. It needs a full factory image, not an app update."},
        {"the maker's single-app layout", flash_below_apps(partition_table(makers_single_app)),
         LayoutFault::wrong_layout,
         "This controller's partitions do not take this firmware: app0 is a factory app at 0x10000, 1 MB."},
        {"slots smaller than the image", flash_below_apps(partition_table(small_slots)), LayoutFault::wrong_layout,
         "This controller's partitions do not take this firmware: app0 is 0x80000 bytes, the image 0x93000."},
        {"no otadata", flash_below_apps(partition_table(no_otadata)), LayoutFault::wrong_layout,
         "This controller's partitions do not take this firmware: there is no otadata at 0xE000 of 0x2000 bytes."},
        {"a factory partition beside the slots", flash_below_apps(partition_table(factory_and_ota)),
         LayoutFault::factory_app,
         "This controller's partition table has a factory app: erasing otadata would start the factory app at "
         "0x290000, not the one written."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LayoutCheck check = check_boot_layout(c.flash, ESP32_READ, IMAGE);
        EXPECT_EQ(check.fault, c.fault);
        EXPECT_EQ(check.message, c.message);
    }
}

TEST(BootLayout, TheReadStartsWhereTheChipKeepsItsBootloader) {
    const auto read_of = [](const char* name) { return layout_read_for(*chip_by_name(name)); };
    EXPECT_EQ(read_of("ESP32").address, 0x1000u);
    EXPECT_EQ(read_of("ESP32").size, 0x7C00u);
    EXPECT_EQ(read_of("ESP32-C3").address, 0x0u);
    EXPECT_EQ(read_of("ESP32-C3").size, 0x8C00u);
    // On a chip whose bootloader is at 0x0 the table lies further into the read.
    const std::string flash = std::string("\xE9", 1) + std::string(0x8000 - 1, '\xFF') +
                              partition_table(dorvane_partitions());
    EXPECT_EQ(check_boot_layout(flash, read_of("ESP32-C3"), IMAGE).fault, LayoutFault::none);
    EXPECT_EQ(check_boot_layout(flash, read_of("ESP32-C3"), IMAGE).partitions, dorvane_partitions());
}

}  // namespace
}  // namespace flash::test
