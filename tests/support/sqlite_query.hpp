#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace flash::test {

using Rows = std::vector<std::vector<std::string>>;

// What a query finds in a database, read only, each value as text ("" for NULL).
Rows query(const std::filesystem::path& database, const std::string& sql);
// Runs statements on a database, failing the test when one fails.
void execute(const std::filesystem::path& database, const std::string& sql);

}  // namespace flash::test
