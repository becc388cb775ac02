#pragma once

#include "central/central_store.hpp"

#include <string>

namespace flash {

// The report over every station: per day and image, each station's runs by
// outcome; failures and refusals by cause; MACs flashed more than once (and
// at how many stations); serials by MAC where per-device data was written.
std::string central_report_text(const std::string& shown_url, const std::string& since,
                                const CentralStore::Summary& summary);

}  // namespace flash
