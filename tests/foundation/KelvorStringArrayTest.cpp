/*
 * Checks an array that owns its strings: how it finds text, copies, assigns, removes and grows,
 * and how splitting a string fills one. Most checks turn the contents into a vector of plain
 * strings and compare that. The strings die with their array, so the copy cases must show that
 * nothing is shared with the source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KelvorStringArray.h"

namespace {

// Reads with the stored length, so bytes after an inner NUL would show too. Elements are
// dereferenced unchecked, so the array must hold no null slot.
std::vector<std::string> Texts(const KelvorStringArray& array) {
    std::vector<std::string> texts;
    for (int i = 0; i < array.Count(); ++i) texts.emplace_back(array[i]->GetString(), array[i]->GetLength());
    return texts;
}

TEST(KelvorStringArray, IndexOfComparesWholeBytes) {
    KelvorStringArray array;
    array.Append("ABC");
    array.Append(CStr("abc"));
    array.Append("abcd");
    struct Case {
        const char* text;
        int index;
    } cases[] = {{"abc", 1}, {"ABC", 0}, {"ab", -1}, {"abcd", 2}, {"", -1}, {nullptr, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(array.IndexOf(c.text), c.index) << (c.text ? c.text : "(null)");
        EXPECT_EQ(array.Contains(c.text), c.index >= 0);
    }
}

TEST(KelvorStringArray, CopyIsIndependentAndGrowsByQuarter) {
    auto source = std::make_unique<KelvorStringArray>(2, 50);
    for (const char* t : {"one", "two", "three"}) source->Append(t);
    KelvorStringArray copy(*source);
    EXPECT_NE(copy[0], (*source)[0]);
    source.reset();
    EXPECT_EQ(Texts(copy), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(copy.GetCapacity(), 3);
    copy.Append("four");
    EXPECT_EQ(copy.GetCapacity(), 4);  // 3 x 125 / 100 = 3, so index + 1
    // The copy grows by 25 percent although the source was given 50: growing 4 by half would give
    // 6 and then 9, not 8.
    for (int i = 0; i < 4; ++i) copy.Append("x");
    EXPECT_EQ(copy.GetCapacity(), 8);  // 4 -> 5 -> 6 -> 7 -> 8
}

TEST(KelvorStringArray, AssignmentReplacesContents) {
    KelvorStringArray target;
    target.Append("old");
    KelvorStringArray source;
    source.Append("new1");
    source.Append("new2");
    target = source;
    EXPECT_EQ(Texts(target), (std::vector<std::string>{"new1", "new2"}));

    target = target;  // self-assignment keeps the strings
    EXPECT_EQ(Texts(target), (std::vector<std::string>{"new1", "new2"}));

    KelvorArray<CStr, KNullMutex> borrowed(false, 4, 25);
    CStr shared("borrowed");
    borrowed.Append(&shared);
    // Index 2 lies past the only element, so slot 1 is left as a gap. In the owning copy both the
    // gap and the null become empty strings.
    borrowed.SetAt(2, nullptr);
    target = borrowed;
    EXPECT_EQ(Texts(target), (std::vector<std::string>{"borrowed", "", ""}));
    borrowed.RemoveAt(0);  // non-owning: hands the pointer back, deletes nothing
}

TEST(KelvorStringArray, OwnsItsStrings) {
    KelvorStringArray array;
    array.Append("a");
    array.Append("b");
    EXPECT_TRUE(array.OwnsElements());
    // An owning array deletes the removed string, so there is no pointer to hand back.
    EXPECT_EQ(array.RemoveAt(0), nullptr);
    EXPECT_EQ(Texts(array), (std::vector<std::string>{"b"}));
    array.Append(static_cast<const char*>(nullptr));
    EXPECT_EQ(Texts(array), (std::vector<std::string>{"b", ""}));
}

TEST(CStrSplit, IntoArray) {
    // Dropping empty parts turns an empty text into no parts at all, while keeping them gives one
    // empty part.
    struct Case {
        const char* text;
        const char* separators;
        bool keepEmpty;
        std::vector<std::string> parts;
    } cases[] = {
        {"a,,b", ",", false, {"a", "b"}},
        {"a,,b", ",", true, {"a", "", "b"}},
        {"a,", ",", false, {"a"}},
        {"a,", ",", true, {"a", ""}},
        {"", ",", false, {}},
        {"", ",", true, {""}},
        {"a b;c", " ;", false, {"a", "b", "c"}},
        {",a", ",", true, {"", "a"}},
        {"abc", nullptr, false, {"abc"}},
    };
    for (const Case& c : cases) {
        auto parts = CStr(c.text).Split(c.separators, c.keepEmpty);
        ASSERT_NE(parts, nullptr);
        EXPECT_EQ(Texts(*parts), c.parts) << c.text << " keep " << c.keepEmpty;
    }
}

TEST(CStrSplit, InnerNulSeparates) {
    CStr text;
    // The length is passed because a plain C string would end at the NUL. The text splits there
    // although only a comma was asked for.
    text.CoreAddChars("k\0v", 3);
    auto parts = text.Split(",", false);
    EXPECT_EQ(Texts(*parts), (std::vector<std::string>{"k", "v"}));
}

}  // namespace
