/*
 * Checks an index that gives each distinct text a dense number, starting at 0, in the order of
 * first sight. A repeated text gets its earlier number back, and GetAt leads from a number to the
 * stored entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/StringArrayHelper.h"

namespace {

TEST(StringArrayHelper, NumbersDistinctTextsInFirstSeenOrder) {
    StringArrayHelper index;
    const char* x = "x";
    // Equal text at another address, so the lookup below must compare contents and not pointers.
    std::string otherX = "x";
    EXPECT_EQ(index.GetIndexForString(x), 0);
    EXPECT_EQ(index.GetIndexForString("y"), 1);
    EXPECT_EQ(index.GetIndexForString(otherX.c_str()), 0);
    EXPECT_EQ(index.Count(), 2);
    EXPECT_EQ(index.GetAt(0)->Key(), x);  // the first pointer is kept
    EXPECT_STREQ(index.GetAt(1)->Key(), "y");
    EXPECT_EQ(index.GetAt(2), nullptr);
    EXPECT_THROW(index.GetIndexForString(nullptr), KDException);
}

TEST(StringArrayHelper, ManyPathsKeepDenseNumbers) {
    StringArrayHelper index;
    std::vector<std::string> paths;
    // The index keeps the pointers it is given, so the list is completed before the first lookup;
    // growing it later could move the texts.
    for (int i = 0; i < 20000; ++i) paths.push_back("/data/dir" + std::to_string(i % 7) + "/file" + std::to_string(i));
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < paths.size(); ++i)
            ASSERT_EQ(index.GetIndexForString(paths[i].c_str()), static_cast<int>(i));
    EXPECT_EQ(index.Count(), 20000);
}

}  // namespace
