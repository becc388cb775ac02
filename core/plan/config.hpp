#pragma once

#include "platform/run_context.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flash {

// The configuration as read from version.json, or the built-in defaults.
// Keys may be missing; every use supplies its own default.
using FlashConfig = nlohmann::json;

inline constexpr int MAX_CONFIG_DEPTH = 64;
inline constexpr long long MAX_CONFIG_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_BAUD_DIGITS = 10;

FlashConfig default_config();

// Parses one version.json text; std::nullopt when the file is to be passed
// over (malformed, too deeply nested, or holding values of the wrong type).
std::optional<FlashConfig> parse_config(std::string_view text);

// version.json beside the tool in `place`, then in its resource folder:
// the first readable candidate wins whole; never fails. A candidate that
// is no regular file of at most MAX_CONFIG_BYTES counts as unreadable.
FlashConfig load_cfg(const RunContext& place);

// Truth rule of `erase`, with the texts "false", "0", "no" and "off" counted
// as false so a configuration that says no never wipes the whole flash.
bool truth_value(const nlohmann::json& value);

// A value as it goes into a message: texts unquoted, the rest as JSON text.
std::string display_text(const nlohmann::json& value);

// A baud entry as it goes to esptool: integers as decimal digits, texts as is.
std::string baud_text(const nlohmann::json& value);

// Whether a baud entry's text may go to esptool: a positive decimal number of
// ASCII digits, at most MAX_BAUD_DIGITS long. Anything else ("@file", "-5",
// "") could be read by esptool as something other than a rate.
bool is_usable_baud(std::string_view text);

// What each use of the configuration gets: every key's rule in one place,
// each with its own default for a missing key.
// `name` and `version` for the target line, escaped for showing.
std::string configured_name(const FlashConfig& cfg);
std::string configured_version(const FlashConfig& cfg);
// `firmware`: the image's file name.
std::string configured_firmware(const FlashConfig& cfg);
// `erase`, by its truth value: erase the whole flash first.
bool configured_full_erase(const FlashConfig& cfg);
// `boot_check`, only when it is true: check the controller's layout before
// the first erase and its start after the last verify.
bool configured_boot_check(const FlashConfig& cfg);
// Whether the controller's security state is read before the first erase:
// always with the layout check, which must not read ciphertext as a layout,
// else where "security_check" is true.
bool configured_security_check(const FlashConfig& cfg);
// `"central": "URL"`: the production line's window sends its runs to that
// central record; empty when not set.
std::string configured_central(const FlashConfig& cfg);
// `chain`: the production line chains each controller's esptool sessions
// unless it says false (by its truth value, as `erase`).
bool configured_chain(const FlashConfig& cfg);
// `"record": true`: the console and the window add each run to the user's record.
bool configured_record(const FlashConfig& cfg);

// Gives a configuration without `baud_try` the list derived from `baud`.
void complete_baud_list(FlashConfig& cfg);
// The configuration's rates as they go to esptool.
std::vector<std::string> baud_list_of(const FlashConfig& cfg);

}  // namespace flash
