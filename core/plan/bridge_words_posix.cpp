/*
 * Supplies an empty word list, so only the shared words mark bridges.
 */
#include "plan/bridge_words.hpp"

namespace flash {

std::span<const std::string_view> platform_bridge_words() { return {}; }

}  // namespace flash
