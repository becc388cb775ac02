#pragma once

#include "device/boot_layout.hpp"
#include "plan/ports.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace flash {

// What a controller held below its apps before a set replaced it.
struct HeldLayout {
    std::string record;  // for the record: "blank", "no bootloader", "no partition table", "this set's layout",
                         // "Dorvane X layout", "single-app layout", "another layout"
    std::string words;   // for the log
};

// Judges what the layout read brought (`flash`, from `read.address` on)
// against the set's own table.
HeldLayout describe_held_layout(std::string_view flash, const LayoutRead& read, const std::vector<Partition>& set_table);

// Reads the flash below the apps, from the chip's bootloader to the end of
// the partition table, at each rate until one succeeds (learning the
// flash's size where the first session did not ask), and says what it held.
// Nothing is erased or written. Ends the run when no rate could read it.
HeldLayout read_held_layout(Run& run, const std::vector<std::string>& baud_list, FoundDevice& device,
                            const std::vector<Partition>& set_table);

}  // namespace flash
