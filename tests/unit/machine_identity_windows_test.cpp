// This computer's identifier under Wine: the MachineGuid a prefix holds, one a test sets, and
// none at all.
#include <windows.h>
// The registry helper needs the types from windows.h first.
#include <gtest/gtest.h>

#include "platform/machine_identity.hpp"
#include "support/scoped_registry_value.hpp"

namespace kestrune::platform {
namespace {

constexpr const wchar_t* kCryptography = L"SOFTWARE\\Microsoft\\Cryptography";
// The same key as 32-bit programs see it.
constexpr const wchar_t* kCryptography32 = L"SOFTWARE\\WOW6432Node\\Microsoft\\Cryptography";

TEST(WindowsMachineIdentity, ReadsTheMachineGuidOfTheSixtyFourBitView) {
    // Every prefix has one from its first boot: a GUID without braces.
    const auto own = machine_identifier();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->size(), 36u) << *own;

    testing::ScopedRegistryValue guid(HKEY_LOCAL_MACHINE, kCryptography, L"MachineGuid");
    testing::ScopedRegistryValue guid32(HKEY_LOCAL_MACHINE, kCryptography32, L"MachineGuid");
    ASSERT_TRUE(guid.set_text(L"6d1b5c2e-8f0a-4a8e-9c51-0f2d3b4a5e6f"));
    ASSERT_TRUE(guid32.set_text(L"00000000-0000-0000-0000-000000000032"));
    EXPECT_EQ(machine_identifier(), "6d1b5c2e-8f0a-4a8e-9c51-0f2d3b4a5e6f");

    // Missing, empty or of another type: none (and never the 32-bit view's).
    ASSERT_TRUE(guid.remove());
    EXPECT_EQ(machine_identifier(), std::nullopt);
    ASSERT_TRUE(guid.set_text(L""));
    EXPECT_EQ(machine_identifier(), std::nullopt);
    ASSERT_TRUE(guid.set_number(42));
    EXPECT_EQ(machine_identifier(), std::nullopt);
}

}  // namespace
}  // namespace kestrune::platform
