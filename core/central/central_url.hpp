#pragma once

#include <string>

namespace flash {

// A libpq connection string or postgresql:// URI as it may be shown, logged
// or stored: its password, wherever it stands (user:password@ in a URI, a
// password parameter of a URI or of keyword form), left out.
std::string url_without_password(const std::string& url);

}  // namespace flash
