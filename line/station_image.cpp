#include "station_image.hpp"

#include "esptool/runner.hpp"
#include "plan/config.hpp"
#include "plan/firmware_lookup.hpp"
#include "plan/run.hpp"

namespace flash_line {

StationImage check_station_image(const LineOptions& options) {
    StationImage found;
    flash::Run run(options.environment);
    found.checked = flash::run_and_report(run, [&] {
        flash::FlashConfig cfg = run.config();
        flash::complete_baud_list(cfg);
        found.fw_path = flash::folded_absolute(flash::resolve_firmware_path(run.place(), cfg, options.image));
        if (flash::names_flash_set(found.fw_path)) {
            found.set = flash::check_flash_set(found.fw_path, options.device_data ? options.device_data->partition : "");
            found.image = found.set->app;
        } else {
            found.image = flash::check_firmware_image(found.fw_path);
        }
        flash::check_esptool_available(run.place());
    });
    return found;
}

}  // namespace flash_line
