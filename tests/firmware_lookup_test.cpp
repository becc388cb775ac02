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
        EXPECT_EQ(folded_absolute(input), expected);
    }
}

}  // namespace
}  // namespace flash::test
