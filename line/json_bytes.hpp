#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace flash_line {

// A path, a port's name or esptool's words are bytes, not always UTF-8, and
// JSON's strings are text: bytes that are no UTF-8 go as {"hex": "…"}.
nlohmann::json bytes_value(const std::string& bytes);
// The bytes under `key`, either form; raises nlohmann's exception, or
// std::invalid_argument, when it holds neither.
std::string bytes_of(const nlohmann::json& object, const char* key);

}  // namespace flash_line
