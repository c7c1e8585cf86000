#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "seed/rng.hpp"

namespace {

using seed::ChaChaState;

// A source that hands out the words a test lists, and counts what it gave.
struct Scripted {
  std::deque<std::uint64_t> words;
  int taken = 0;
  std::uint64_t next_u64() {
    EXPECT_FALSE(words.empty()) << "a draw took more words than the test gave";
    if (words.empty()) return 0;
    const std::uint64_t word = words.front();
    words.pop_front();
    ++taken;
    return word;
  }
};

constexpr std::uint64_t kTop = 0x8000000000000000ULL;

TEST(ChaChaBlock, MatchesTheTwentyRoundVector) {
  // The block function test of RFC 8439 (key 00..1f, counter 1, its nonce).
  ChaChaState input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                       0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const ChaChaState expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(seed::chacha_block(input, 20), expected);
}

// With an all-zero key and stream, the keystream's first bytes are the
// published ones for 8, 12 and 20 rounds.
TEST(SampleRng, ZeroKeyStreamsMatchThePublishedVectors) {
  struct Case {
    int rounds;
    std::uint32_t first_words[4];
  };
  // 76b8e0ad a0f13d90 405d6ae5 5386bd28 (20 rounds), 9bf49a6a 0755f953 811fce12 5f2683d5 (12),
  // 3e00ef2f 895f40d6 7f5bb8e8 1f09a5a1 (8), as little-endian words.
  constexpr Case kCases[] = {
      {20, {0xade0b876, 0x903df1a0, 0xe56a5d40, 0x28bd8653}},
      {12, {0x6a9af49b, 0x53f95507, 0x12ce1f81, 0xd583265f}},
      {8, {0x2fef003e, 0xd6405f89, 0xe8b85b7f, 0xa1a5091f}},
  };
  ChaChaState input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rounds);
    const ChaChaState out = seed::chacha_block(input, c.rounds);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], c.first_words[i]) << i;
  }
  seed::SampleRng zero(std::array<std::uint8_t, 32>{});
  EXPECT_EQ(zero.next_u32(), 0x6a9af49bU);
  EXPECT_EQ(zero.next_u32(), 0x53f95507U);
}

TEST(SampleRng, TakesWordsInBlockOrderLowWordFirstAcrossBlocks) {
  seed::SampleRng words;
  std::vector<std::uint32_t> stream;
  for (int i = 0; i < 40; ++i) stream.push_back(words.next_u32());
  seed::SampleRng pairs;
  pairs.next_u32();  // shifts the pairs so that one straddles the block boundary
  for (int i = 0; i < 19; ++i) {
    const std::uint64_t value = pairs.next_u64();
    EXPECT_EQ(value, std::uint64_t{stream[2 * i + 2]} << 32 | stream[2 * i + 1]) << i;
  }
}

TEST(SampleRng, FirstOutputsOfTheFixedSeedAreStable) {
  // These numbers are what every sample centre is built from; if they move,
  // every reset builds a different centre.
  seed::SampleRng rng;
  EXPECT_EQ(rng.next_u64(), 0x13838d19cfeb48aaULL);
  EXPECT_EQ(rng.next_u64(), 0x4b0845bb01ca3b35ULL);
  EXPECT_EQ(rng.next_u64(), 0x831a024422ca8ddeULL);
  seed::SampleRng copy = rng;
  EXPECT_EQ(copy.next_u64(), rng.next_u64()) << "a copy continues the same stream";
}

TEST(DrawBelow, TakesTheHighHalfOfTheWideningProduct) {
  Scripted source{{kTop, kTop - 1, ~0ULL, 0x5555555555555556ULL}};
  EXPECT_EQ(seed::draw_below(source, 2), 1U);
  EXPECT_EQ(seed::draw_below(source, 2), 0U);
  EXPECT_EQ(seed::draw_below(source, 10), 9U);
  EXPECT_EQ(seed::draw_below(source, 3), 1U);  // 0x5555...56 × 3 = 2^64 + 2
  EXPECT_EQ(source.taken, 4);
}

TEST(DrawBelow, DrawsAgainInsideTheRejectionZoneOnly) {
  // For n = 3 the zone is the low halves below 2^64 mod 3 = 1: only a low half of 0.
  Scripted zero_low{{0, kTop}};
  EXPECT_EQ(seed::draw_below(zero_low, 3), 1U);
  EXPECT_EQ(zero_low.taken, 2);
  // For n = 2^63 + 1 the zone is every low half below 2^63 − 1.
  const std::uint64_t n = kTop + 1;
  // 2n = 2^64 + 2 has the low half 2: rejected; 3n = 2^64 + 2^63 + 3: kept.
  Scripted wide{{2, 3}};
  EXPECT_EQ(seed::draw_below(wide, n), 1U);
  EXPECT_EQ(wide.taken, 2);
  Scripted one{{1}};  // 1 × n: low half n is not below n, so no zone check at all
  EXPECT_EQ(seed::draw_below(one, n), 0U);
}

TEST(DrawBelow, IsUniformOverSmallRanges) {
  seed::SampleRng rng;
  for (const std::uint64_t n : {3ULL, 7ULL, 44ULL}) {
    SCOPED_TRACE(n);
    std::map<std::uint64_t, int> counts;
    const int draws = 20000 * static_cast<int>(n);
    for (int i = 0; i < draws; ++i) ++counts[rng.below(n)];
    ASSERT_EQ(counts.size(), n);
    EXPECT_EQ(counts.begin()->first, 0U);
    EXPECT_EQ(counts.rbegin()->first, n - 1);
    for (const auto& [value, count] : counts) EXPECT_NEAR(count, 20000, 20000 * 0.05) << value;
  }
}

TEST(DrawBetween, IncludesBothEnds) {
  // A word of 0 gives a low half of 0, inside every zone: the small word below gives the low end.
  constexpr std::uint64_t kSmall = 1ULL << 58;
  Scripted source{{kSmall, ~0ULL, kSmall, ~0ULL}};
  EXPECT_EQ(seed::draw_between(source, 1, 44), 1);
  EXPECT_EQ(seed::draw_between(source, 1, 44), 44);
  EXPECT_EQ(seed::draw_between(source, -4, 4), -4);
  EXPECT_EQ(seed::draw_between(source, -4, 4), 4);
}

TEST(DrawChance, ComparesOneWordWithTheScaledProbability) {
  struct Case {
    const char* name;
    double p;
    std::uint64_t word;
    bool expect;
  };
  constexpr Case kCases[] = {
      {"just below a half", 0.5, kTop - 1, true},
      {"exactly a half", 0.5, kTop, false},
      {"zero never succeeds", 0.0, 0, false},
      {"a quarter", 0.25, 0x3fffffffffffffffULL, true},
      {"a quarter, at the threshold", 0.25, 0x4000000000000000ULL, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scripted source{{c.word}};
    EXPECT_EQ(seed::draw_chance(source, c.p), c.expect);
    EXPECT_EQ(source.taken, 1);
  }
  Scripted certain{{}};
  EXPECT_TRUE(seed::draw_chance(certain, 1.0));
  EXPECT_EQ(certain.taken, 0) << "a certainty takes no word";
}

TEST(DrawFractions, UseTheTopBitsOfOneWord) {
  Scripted source{{~0ULL, kTop, ~0ULL, 1ULL << 11}};
  EXPECT_EQ(seed::draw_fraction52(source), 1.0 - 0x1p-52);
  EXPECT_EQ(seed::draw_fraction52(source), 0.5);
  EXPECT_EQ(seed::draw_fraction53(source), 1.0 - 0x1p-53);
  EXPECT_EQ(seed::draw_fraction53(source), 0x1p-53);
}

TEST(DrawReal, StaysBelowTheUpperEndAndDrawsAgainAtIt) {
  // The largest fraction times 0.14 rounds to 0.14: the value would be 0.07, so it is drawn again.
  const double top = (1.0 - 0x1p-52) * 0.14 + -0.07;
  Scripted source{{~0ULL, kTop}};
  const double value = seed::draw_real(source, -0.07, 0.07);
  if (top >= 0.07) {
    EXPECT_EQ(source.taken, 2);
    EXPECT_EQ(value, 0.5 * 0.14 + -0.07);
  } else {
    EXPECT_EQ(source.taken, 1);
    EXPECT_EQ(value, top);
  }
  Scripted zero{{0}};
  EXPECT_EQ(seed::draw_real(zero, -0.07, 0.07), -0.07);
}

TEST(DrawShuffle, SwapsFromTheLastPositionDown) {
  // Three items: position 2 swaps with draw_below(3), then position 1 with draw_below(2).
  Scripted source{{1ULL << 58, kTop}};  // below(3) → 0, then below(2) → 1
  std::vector<char> items = {'a', 'b', 'c'};
  seed::draw_shuffle(source, items);
  EXPECT_EQ(items, (std::vector<char>{'c', 'b', 'a'}));
  EXPECT_EQ(source.taken, 2);
  Scripted none{{}};
  std::vector<char> single = {'x'};
  seed::draw_shuffle(none, single);
  EXPECT_EQ(none.taken, 0);
}

TEST(DrawWeighted, WalksTheRunningTotals) {
  constexpr int kWeights[] = {2, 0, 3};
  struct Case {
    std::uint64_t roll;  // the value of draw_below(5)
    std::size_t expect;
  };
  constexpr Case kCases[] = {{0, 0}, {1, 0}, {2, 2}, {4, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.roll);
    // A word whose high half of word × 5 is the roll and whose low half lies clear of the zone.
    const auto word =
        static_cast<std::uint64_t>(((static_cast<unsigned __int128>(c.roll) << 64) + 4) / 5) + (1ULL << 58);
    Scripted source{{word}};
    EXPECT_EQ(seed::draw_weighted(source, kWeights), c.expect);
  }
}

}  // namespace
