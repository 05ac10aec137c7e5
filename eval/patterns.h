// The pattern families of the evaluation and the board symmetries they are
// read through.
//
// Every family has one base instance, a list of squares in digit order. The
// other instances are the base read on a transformed board: the eight
// symmetries of the square are applied to the two masks once per
// evaluation (a few dozen shifts), and each family then reads its base
// squares with a handful of byte lookups. All instances of a family share
// one weight table; a family whose base is symmetric in itself (the edge,
// the corner 3x3, the lines) has its table tied so that a configuration and
// its mirror image weigh the same, which makes the evaluation exactly
// invariant under the symmetries of the board.
//
// A configuration is the base-3 number of its squares, digit i for square
// i of the base: 0 empty, 1 a disc of the side to move, 2 an opponent's.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace flankmind::eval {

using Mask = std::uint64_t;

// --- Symmetries -------------------------------------------------------------

// Columns reversed: a1 <-> h1.
constexpr Mask mirror_columns(Mask x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  return ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// Rows reversed: a1 <-> a8.
constexpr Mask mirror_rows(Mask x) { return __builtin_bswap64(x); }

// (col, row) -> (row, col): reflection in the a1-h8 diagonal, by three
// rounds of swapping blocks across it.
constexpr Mask transpose(Mask x) {
  Mask t = 0x0F0F0F0F00000000ull & (x ^ (x << 28));
  x ^= t ^ (t >> 28);
  t = 0x3333000033330000ull & (x ^ (x << 14));
  x ^= t ^ (t >> 14);
  t = 0x5500550055005500ull & (x ^ (x << 7));
  x ^= t ^ (t >> 7);
  return x;
}

// Symmetry k of the eight: transpose if k & 4, then mirror the columns if
// k & 1, then the rows if k & 2.
constexpr Mask symmetry(int k, Mask x) {
  if (k & 4) x = transpose(x);
  if (k & 1) x = mirror_columns(x);
  if (k & 2) x = mirror_rows(x);
  return x;
}

// --- Families ---------------------------------------------------------------

enum Family : int {
  EDGE_2X,     // a row on the edge and its two X-squares
  CORNER_3X3,  // the 3x3 block in a corner
  CORNER_2X5,  // a 2x5 block along an edge from a corner
  LINE_2,      // the second row or column from an edge
  LINE_3,
  LINE_4,
  DIAGONAL_8,
  DIAGONAL_7,
  DIAGONAL_6,
  DIAGONAL_5,
  DIAGONAL_4,
};
inline constexpr int FAMILY_COUNT = DIAGONAL_4 + 1;

inline constexpr int MAX_PATTERN_SQUARES = 10;

struct PatternShape {
  int size;
  std::array<int, MAX_PATTERN_SQUARES> squares;  // bit indices, digit order
};

constexpr PatternShape diagonal_shape(int length) {
  PatternShape s{length, {}};
  for (int i = 0; i < length; ++i) s.squares[i] = 9 * i + (8 - length);
  return s;
}

inline constexpr std::array<PatternShape, FAMILY_COUNT> SHAPES{{
    {10, {0, 1, 2, 3, 4, 5, 6, 7, 9, 14}},
    {9, {0, 1, 2, 8, 9, 10, 16, 17, 18}},
    {10, {0, 1, 2, 3, 4, 8, 9, 10, 11, 12}},
    {8, {8, 9, 10, 11, 12, 13, 14, 15}},
    {8, {16, 17, 18, 19, 20, 21, 22, 23}},
    {8, {24, 25, 26, 27, 28, 29, 30, 31}},
    diagonal_shape(8),
    diagonal_shape(7),
    diagonal_shape(6),
    diagonal_shape(5),
    diagonal_shape(4),
}};

constexpr int pow3(int n) {
  int p = 1;
  while (n-- > 0) p *= 3;
  return p;
}

constexpr Mask shape_mask(const PatternShape& s) {
  Mask m = 0;
  for (int i = 0; i < s.size; ++i) m |= Mask{1} << s.squares[i];
  return m;
}

// The symmetries that give a family's distinct instances: the first k of
// each distinct set of squares the base is read from.
struct Instances {
  int count;
  std::array<int, 8> symmetry;
};

constexpr Mask squares_read(int k, Mask base) {
  Mask read = 0;
  for (int q = 0; q < 64; ++q) {
    if (symmetry(k, Mask{1} << q) & base) read |= Mask{1} << q;
  }
  return read;
}

constexpr Instances instances_of(const PatternShape& s) {
  Instances in{0, {}};
  std::array<Mask, 8> seen{};
  for (int k = 0; k < 8; ++k) {
    const Mask read = squares_read(k, shape_mask(s));
    bool fresh = true;
    for (int j = 0; j < in.count; ++j) fresh = fresh && seen[j] != read;
    if (fresh) {
      seen[in.count] = read;
      in.symmetry[in.count++] = k;
    }
  }
  return in;
}

inline constexpr std::array<Instances, FAMILY_COUNT> INSTANCES = [] {
  std::array<Instances, FAMILY_COUNT> all{};
  for (int f = 0; f < FAMILY_COUNT; ++f) all[f] = instances_of(SHAPES[f]);
  return all;
}();

inline constexpr int PATTERN_INSTANCE_COUNT = [] {
  int n = 0;
  for (const Instances& in : INSTANCES) n += in.count;
  return n;
}();

// --- Reading a base instance --------------------------------------------------

// Base-3 value of the bits of a byte: bit i stands for 3^i.
inline constexpr std::array<std::uint16_t, 256> BASE3 = [] {
  std::array<std::uint16_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int v = 0;
    for (int i = 7; i >= 0; --i) v = 3 * v + ((b >> i) & 1);
    t[b] = static_cast<std::uint16_t>(v);
  }
  return t;
}();

// The digits of `bits` (own) and `obits` (opponent), both within one byte.
[[gnu::always_inline]] inline int digits(unsigned bits, unsigned obits) {
  return BASE3[bits] + 2 * BASE3[obits];
}

// The first `length` squares of the a1-h8 diagonal of x >> (8 - length), as
// one byte: a multiply gathers them into the top byte without carries.
template <int L>
[[gnu::always_inline]] inline unsigned diagonal_byte(Mask x) {
  constexpr Mask DIAGONAL = 0x8040201008040201ull >> (9 * (8 - L));
  return static_cast<unsigned>((((x >> (8 - L)) & DIAGONAL) * 0x0101010101010101ull) >> 56);
}

// Configuration of family F's base squares on the masks (own, opp).
template <int F>
[[gnu::always_inline]] inline int read_base(Mask o, Mask x) {
  const auto byte = [](Mask m, int shift, unsigned keep) {
    return static_cast<unsigned>(m >> shift) & keep;
  };
  if constexpr (F == EDGE_2X) {
    return digits(byte(o, 0, 255), byte(x, 0, 255)) +
           pow3(8) * digits(byte(o, 9, 1), byte(x, 9, 1)) +
           pow3(9) * digits(byte(o, 14, 1), byte(x, 14, 1));
  } else if constexpr (F == CORNER_3X3) {
    return digits(byte(o, 0, 7), byte(x, 0, 7)) + pow3(3) * digits(byte(o, 8, 7), byte(x, 8, 7)) +
           pow3(6) * digits(byte(o, 16, 7), byte(x, 16, 7));
  } else if constexpr (F == CORNER_2X5) {
    return digits(byte(o, 0, 31), byte(x, 0, 31)) +
           pow3(5) * digits(byte(o, 8, 31), byte(x, 8, 31));
  } else if constexpr (F == LINE_2 || F == LINE_3 || F == LINE_4) {
    constexpr int SHIFT = 8 * (F - LINE_2 + 1);
    return digits(byte(o, SHIFT, 255), byte(x, SHIFT, 255));
  } else {
    constexpr int L = 8 - (F - DIAGONAL_8);
    return digits(diagonal_byte<L>(o), diagonal_byte<L>(x));
  }
}

// The same, square by square from the shape: the reference of read_base.
constexpr int read_base_slow(int family, Mask o, Mask x) {
  const PatternShape& s = SHAPES[family];
  int v = 0;
  for (int i = s.size - 1; i >= 0; --i) {
    const Mask b = Mask{1} << s.squares[i];
    v = 3 * v + ((o & b) ? 1 : (x & b) ? 2 : 0);
  }
  return v;
}

}  // namespace flankmind::eval
