#include <gtest/gtest.h>

#include <cstring>

#include "foundation/KMachineKey.h"

namespace {

bool IsLowerHex(const CStr& text) {
    for (unsigned i = 0; i < text.GetLength(); ++i)
        if (!strchr("0123456789abcdef", text[i])) return false;
    return true;
}

TEST(MachineKey, ThirtyTwoLowerCaseHexAndStable) {
    const CStr key = GetMachineKey();
    EXPECT_EQ(key.GetLength(), 32u);
    EXPECT_TRUE(IsLowerHex(key)) << key.GetString();
    EXPECT_EQ(GetMachineKey(), key);
}

TEST(MachineKey, SaltIsFixed) {
    // Machines are recognised by keys made with this salt: it must never change.
    EXPECT_STREQ(MachineKeySalt(), "788a04c85d2ad82003c005e4f1d4a926");
}

TEST(MachineKey, MadeFromIdentityFieldsInOrder) {
    MachineIdentity id{"Linux", "host1", "x86_64", "(none)"};
    // MD5 of "Linuxhost1x86_64(none)" followed by the salt (checked with openssl md5).
    EXPECT_STREQ(ComputeMachineKey(id, MachineKeySalt()), "cfec8139bb02aeefdcf666cdae5dbb6c");
    // Without the salt it is the plain MD5 of the concatenation.
    EXPECT_STREQ(ComputeMachineKey(id, ""), "d6c4df14d495496629140942b00c5e23");
}

TEST(MachineKey, ChangesWithHostOrDomainName) {
    const MachineIdentity base{"Linux", "host1", "x86_64", "(none)"};
    const CStr key = ComputeMachineKey(base, MachineKeySalt());
    MachineIdentity renamed = base;
    renamed.nodeName = "host2";
    EXPECT_NE(ComputeMachineKey(renamed, MachineKeySalt()), key);
    MachineIdentity moved = base;
    moved.domainName = "example";
    EXPECT_NE(ComputeMachineKey(moved, MachineKeySalt()), key);
}

TEST(MachineKey, ReadsThisSystem) {
    const MachineIdentity id = ReadMachineIdentity();
    EXPECT_STREQ(id.systemName, "Linux");
    EXPECT_FALSE(id.nodeName.IsEmpty());
    EXPECT_EQ(GetMachineKey(), ComputeMachineKey(id, MachineKeySalt()));
}

}  // namespace
