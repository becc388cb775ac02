#include "plan/firmware_lookup.hpp"

#include <gtest/gtest.h>

namespace flash::test {
namespace {

TEST(FoldedAbsolute, FoldsStepsSeparatorsAndTrailingSeparatorByTextAlone) {
    const std::string cwd = std::filesystem::current_path().string();
    const std::pair<std::string, std::string> cases[] = {
        {"/a//b/./c/../d.bin", "/a/b/d.bin"},
        {"/a/b/", "/a/b"},
        {"/a/b/..", "/a"},
        {"/", "/"},
        {"x.bin", cwd + "/x.bin"},
        {"./sub/../x.bin", cwd + "/x.bin"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        // As the system writes the expected path (on Windows: its drive and \).
        EXPECT_EQ(folded_absolute(input), std::filesystem::absolute(expected).make_preferred().string());
    }
}

}  // namespace
}  // namespace flash::test
