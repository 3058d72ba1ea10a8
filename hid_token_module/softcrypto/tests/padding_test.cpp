// The padding check of CBC-PAD decryption.
#include <gtest/gtest.h>

#include <vector>

#include "softcrypto/padding.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Padding, LengthOnlyWhenEveryPaddingByteMatches) {
  struct Case {
    Bytes last;
    size_t expected;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 1}, 1},
      {{9, 9, 9, 9, 9, 3, 3, 3}, 3},
      {Bytes(8, 8), 8},
      {{1, 2, 3, 4, 5, 6, 7, 0}, 0},  // zero is no padding
      {Bytes(8, 9), 0},               // longer than the block
      {{9, 9, 9, 9, 9, 2, 3, 3}, 0},  // one byte within the padding differs
      {{7, 8, 8, 8, 8, 8, 8, 8}, 0},  // the first byte of the block is padding too
      {{1, 1, 1, 1, 1, 1, 1, 0xff}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(softcrypto::soft_padding_length(c.last.data(), 8), c.expected);

  Bytes aes(16, 16);
  EXPECT_EQ(softcrypto::soft_padding_length(aes.data(), 16), 16u);
  aes[0] = 15;
  EXPECT_EQ(softcrypto::soft_padding_length(aes.data(), 16), 0u);
  EXPECT_EQ(softcrypto::soft_padding_length(aes.data(), 0), 0u);
}

TEST(Padding, EqualsThePlainRuleOverEverySmallBlock) {
  auto plain = [](const Bytes& b) -> size_t {
    const size_t p = b.back();
    if (p == 0 || p > b.size()) return 0;
    for (size_t i = b.size() - p; i < b.size(); ++i)
      if (b[i] != p) return 0;
    return p;
  };
  Bytes b(4);
  for (int v = 0; v < 6 * 6 * 6 * 6; ++v) {
    for (int i = 0, x = v; i < 4; ++i, x /= 6) b[i] = static_cast<uint8_t>(x % 6);
    ASSERT_EQ(softcrypto::soft_padding_length(b.data(), b.size()), plain(b)) << v;
  }
}

}  // namespace
