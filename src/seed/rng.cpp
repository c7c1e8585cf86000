/*
 * Turns a 32-byte seed into a repeatable stream of words. The constructor lays out the input
 * state, refill runs it through chacha_block and moves the counter on, and next_u32 hands out the
 * sixteen results before asking for more. next_u64 draws through next_u32, so both widths advance
 * one shared position.
 */
#include "seed/rng.hpp"

namespace seed {
namespace {

// Needs n from 1 to 31: with 0 the right shift would be by 32, which is undefined.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(ChaChaState& x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace

ChaChaState chacha_block(const ChaChaState& input, int rounds) {
  ChaChaState x = input;
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += input[i];
  return x;
}

SampleRng::SampleRng(const std::array<std::uint8_t, 32>& seed) {
  // "expand 32-byte k"
  m_input[0] = 0x61707865;
  m_input[1] = 0x3320646e;
  m_input[2] = 0x79622d32;
  m_input[3] = 0x6b206574;
  for (std::size_t i = 0; i < 8; ++i) m_input[4 + i] = load_le32(seed.data() + 4 * i);
}

void SampleRng::refill() {
  m_block = chacha_block(m_input, 12);
  // The counter moves after the block is made, so the first block uses 0. When word 12 wraps from
  // 0xffffffff to 0, the carry goes into word 13.
  if (++m_input[12] == 0) ++m_input[13];
  m_next = 0;
}

std::uint32_t SampleRng::next_u32() {
  if (m_next == m_block.size()) refill();
  return m_block[m_next++];
}

std::uint64_t SampleRng::next_u64() {
  // Separate statements fix which word is drawn first; inside one expression the order of the two
  // calls would be unspecified.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return high << 32 | low;
}

}  // namespace seed
