/*
 * Checks that decimal accepts only bare ASCII digits up to a bound, by default 4294967295 or the
 * one given. It yields nullopt for signs, spaces, hex, empty text or any value past the bound.
 */
#include "sys/decimal.h"

#include <gtest/gtest.h>

namespace brimvale {
namespace {

TEST(DecimalTest, DigitsAloneUpToTheLimit) {
  EXPECT_EQ(decimal("0"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(decimal("4242"), std::optional<std::uint32_t>(4242));
  EXPECT_EQ(decimal("4294967295"), std::optional<std::uint32_t>(4294967295u));
  EXPECT_EQ(decimal("65535", 0xffff), std::optional<std::uint32_t>(65535));
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1x", "0x10", "4294967296"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decimal(bad), std::nullopt);
  }
  EXPECT_EQ(decimal("65536", 0xffff), std::nullopt);
}

}  // namespace
}  // namespace brimvale
