// The sample generator: ChaCha with 12 rounds as a stream of 32-bit words, and
// the exact draws every random choice of the sample is made with. The same seed
// gives the same stream on every machine, and no draw has a modulo bias, so a
// reset always builds the same centre.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace seed {

using ChaChaState = std::array<std::uint32_t, 16>;

// The ChaCha block function: `rounds` rounds (an even number) over the input
// state, with the input added back in. Pure.
ChaChaState chacha_block(const ChaChaState& input, int rounds);

// The draws, written once over any source of 64-bit words (the generator below,
// or a scripted source in tests). Each says how many words it takes.

// A uniform integer in [0, n), n > 0: the high half of word × n, drawing again
// while the low half falls in the rejection zone (below 2^64 mod n). One word,
// more only on a rejection.
template <class Source>
std::uint64_t draw_below(Source& source, std::uint64_t n) {
  unsigned __int128 product = static_cast<unsigned __int128>(source.next_u64()) * n;
  auto low = static_cast<std::uint64_t>(product);
  if (low < n) {
    const std::uint64_t zone = (0 - n) % n;
    while (low < zone) {
      product = static_cast<unsigned __int128>(source.next_u64()) * n;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

// A uniform integer in [lo, hi], both included; lo <= hi.
template <class Source>
std::int64_t draw_between(Source& source, std::int64_t lo, std::int64_t hi) {
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
  const std::uint64_t offset = span == 0 ? source.next_u64() : draw_below(source, span);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
}

// True with probability p: one word compared with p × 2^64. With p of 1 or more
// no word is taken and the answer is true.
template <class Source>
bool draw_chance(Source& source, double p) {
  if (p >= 1.0) return true;
  const std::uint64_t threshold = p <= 0.0 ? 0 : static_cast<std::uint64_t>(p * 18446744073709551616.0);
  return source.next_u64() < threshold;
}

// A fraction in [0, 1) from the top 52 bits of one word.
template <class Source>
double draw_fraction52(Source& source) {
  return static_cast<double>(source.next_u64() >> 12) * 0x1p-52;
}

// A fraction in [0, 1) from the top 53 bits of one word.
template <class Source>
double draw_fraction53(Source& source) {
  return static_cast<double>(source.next_u64() >> 11) * 0x1p-53;
}

// A real number in [low, high): fraction52 × (high − low) + low, drawn again
// while rounding puts it at `high` or above.
template <class Source>
double draw_real(Source& source, double low, double high) {
  const double scale = high - low;
  for (;;) {
    const double value = draw_fraction52(source) * scale + low;
    if (value < high) return value;
  }
}

// Fisher–Yates: from the last position down to the second, each position is
// swapped with a uniformly chosen one at or below it.
template <class Source, class T>
void draw_shuffle(Source& source, std::vector<T>& items) {
  for (std::size_t i = items.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(draw_below(source, i));
    std::swap(items[i - 1], items[j]);
  }
}

// One element of a non-empty list, uniformly.
template <class Source, class T>
const T& draw_pick(Source& source, std::span<const T> items) {
  return items[static_cast<std::size_t>(draw_below(source, items.size()))];
}

// An index chosen with probability proportional to its weight: a uniform
// integer below the sum, then the first entry whose running total exceeds it.
// The weights are non-negative and their sum is above 0.
template <class Source>
std::size_t draw_weighted(Source& source, std::span<const int> weights) {
  std::uint64_t total = 0;
  for (const int w : weights) total += static_cast<std::uint64_t>(w);
  const std::uint64_t roll = draw_below(source, total);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    running += static_cast<std::uint64_t>(weights[i]);
    if (roll < running) return i;
  }
  return weights.size() - 1;
}

// The fixed seed of the sample centre.
inline constexpr std::array<std::uint8_t, 32> SAMPLE_SEED = {'T', 'a', 'v', 'r', 'i', 'n', ' ', 'A', 'c', 'a', 'd',
                                                             'e', 'm', 'y', ',', ' ', 'C', 'h', 'i', 'l', 'o', 'n',
                                                             'z', 'o', 'r', ' ', 'b', 'r', 'a', 'n', 'c', 'h'};

// ChaCha12 as a random number generator: the seed is the key (eight
// little-endian words), the block counter is 64-bit in words 12 and 13, the
// stream number in words 14 and 15 is 0. Words are taken in block order; a
// 64-bit number is two consecutive words, the first one low. Copyable, so a
// copy can look ahead without disturbing the original.
class SampleRng {
 public:
  explicit SampleRng(const std::array<std::uint8_t, 32>& seed = SAMPLE_SEED);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  std::uint64_t below(std::uint64_t n) { return draw_below(*this, n); }
  std::int64_t between(std::int64_t lo, std::int64_t hi) { return draw_between(*this, lo, hi); }
  bool chance(double p) { return draw_chance(*this, p); }
  double fraction53() { return draw_fraction53(*this); }
  double real(double low, double high) { return draw_real(*this, low, high); }
  std::size_t weighted(std::span<const int> weights) { return draw_weighted(*this, weights); }
  template <class T>
  void shuffle(std::vector<T>& items) {
    draw_shuffle(*this, items);
  }
  template <class T>
  const T& pick(std::span<const T> items) {
    return draw_pick(*this, items);
  }

 private:
  void refill();

  ChaChaState m_input{};
  ChaChaState m_block{};
  std::size_t m_next = 16;
};

}  // namespace seed
