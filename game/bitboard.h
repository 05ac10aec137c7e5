// Bitboard kernels of the move rules and the evaluation.
//
// Bit row * 8 + col stands for the cell (col, row). The move rules, the
// evaluation and the bitboard search share these kernels; they are inline so
// that the search's inner loop sees through them.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "game/board.h"

namespace flankmind {

namespace bits {

using Mask = std::uint64_t;

// SQUARE_WEIGHTS by square index. The flat view makes the lookup one load;
// indexing [square >> 3][square & 7] costs three more instructions per
// flipped disc in the search's inner loop.
inline constexpr auto SQUARE_WEIGHTS_BY_INDEX =
    std::bit_cast<std::array<std::int32_t, 64>>(SQUARE_WEIGHTS);
constexpr std::int32_t square_weight(int square) { return SQUARE_WEIGHTS_BY_INDEX[square]; }

// SQUARE_WEIGHTS regrouped by value, the squares of each distinct weight:
// the weight sum of a disc set is sum(value * popcount(discs & squares)),
// exactly the int sum cell by cell.
struct WeightClass {
  std::int32_t value;
  Mask squares;
};
inline constexpr int WEIGHT_CLASS_COUNT = [] {
  int n = 0;
  for (int i = 0; i < 64; ++i) {
    bool seen = false;
    for (int j = 0; j < i; ++j) seen = seen || square_weight(j) == square_weight(i);
    if (!seen) ++n;
  }
  return n;
}();
inline constexpr std::array<WeightClass, WEIGHT_CLASS_COUNT> WEIGHT_CLASSES = [] {
  std::array<WeightClass, WEIGHT_CLASS_COUNT> classes{};
  int n = 0;
  for (int i = 0; i < 64; ++i) {
    const std::int32_t v = square_weight(i);
    int k = 0;
    while (k < n && classes[k].value != v) ++k;
    if (k == n) classes[n++] = WeightClass{v, 0};
    classes[k].squares |= Mask{1} << i;
  }
  return classes;
}();

// Bit-index steps of DIRECTIONS, in its order.
inline constexpr std::array<int, 8> STEPS{1, 9, 8, 7, -1, -9, -8, -7};
// A run in a direction with a column step never holds a cell of column 0
// or 7 (its closing cell would lie off the board); masking those columns
// out of the run also stops shifts that wrap into the next row.
inline constexpr Mask INNER_COLUMNS = 0x7E7E7E7E7E7E7E7Eull;

// Two masks in one vector register (a GCC and Clang extension, SSE2 on
// x86-64): the evaluation finds both sides' moves in one pass, 31 ns per
// evaluate on the bench machine against 47 ns with two scalar passes.
typedef Mask MaskPair __attribute__((vector_size(16)));

// The direction kernels below are always inlined: the search's v3 and v4
// builds run them on 256-bit vectors, which a call compiled for the
// baseline would pass differently (and no wider code may leak into a call
// shared with the baseline build).
template <int S, typename T>
[[gnu::always_inline]] inline T shift(T x) {
  if constexpr (S > 0) {
    return x << S;
  } else {
    return x >> -S;
  }
}

template <int S, typename T>
[[gnu::always_inline]] inline T run_mask(T opp) {
  if constexpr (S == 8 || S == -8) {
    return opp;
  } else {
    return opp & INNER_COLUMNS;
  }
}

// Empty squares from which a walk against direction S crosses a non-empty
// run of `opp` and stops on `own`.
template <int S, typename T>
[[gnu::always_inline]] inline T moves_one_direction(T own, T opp, T empty) {
  // Runs are at most six long: two single steps, then two double steps over
  // pairs of run cells.
  const T run = run_mask<S>(opp);
  const T pairs = run & shift<S>(run);
  T t = run & shift<S>(own);
  t |= run & shift<S>(t);
  t |= pairs & shift<2 * S>(t);
  t |= pairs & shift<2 * S>(t);
  return shift<S>(t) & empty;
}

// Legal squares. `own`, `opp` and `empty` are disjoint; on a board of 0, 1
// and 2 `empty` is ~(own | opp), in general the cells holding 0 (which for
// side 0 is `own` itself). T is Mask, or MaskPair for two boards at once.
template <typename T>
[[gnu::always_inline]] inline T legal_moves_eight(T own, T opp, T empty) {
  return moves_one_direction<1>(own, opp, empty) | moves_one_direction<-1>(own, opp, empty) |
         moves_one_direction<8>(own, opp, empty) | moves_one_direction<-8>(own, opp, empty) |
         moves_one_direction<9>(own, opp, empty) | moves_one_direction<-9>(own, opp, empty) |
         moves_one_direction<7>(own, opp, empty) | moves_one_direction<-7>(own, opp, empty);
}

// One board: the directions with a row step run in pairs, the second lane
// holding the board mirrored top to bottom, as in flips() below.
// count_legal_moves takes 16 ns this way, 21 ns with eight scalar walks.
inline Mask legal_moves(Mask own, Mask opp, Mask empty) {
  const MaskPair o{own, __builtin_bswap64(own)};
  const MaskPair x{opp, __builtin_bswap64(opp)};
  const MaskPair e{empty, __builtin_bswap64(empty)};
  const MaskPair rows = moves_one_direction<9>(o, x, e) | moves_one_direction<8>(o, x, e) |
                        moves_one_direction<7>(o, x, e);
  return moves_one_direction<1>(own, opp, empty) | moves_one_direction<-1>(own, opp, empty) |
         rows[0] | __builtin_bswap64(rows[1]);
}

// The run that a disc placed on `placed` turns in direction S, or 0.
template <int S, typename T>
[[gnu::always_inline]] inline T flips_one_direction(T placed, T own, T opp) {
  const T run = run_mask<S>(opp);
  const T pairs = run & shift<S>(run);
  T f = run & shift<S>(placed);
  f |= run & shift<S>(f);
  f |= pairs & shift<2 * S>(f);
  f |= pairs & shift<2 * S>(f);
  // Every cell of the run shifts onto the run except the last, which shifts
  // onto the closing cell.
  const T closed = shift<S>(f) & own;
  if constexpr (std::is_same_v<T, Mask>) {
    return closed != 0 ? f : 0;
  } else {
    return f & reinterpret_cast<T>(closed != 0);
  }
}

// Flips of a move by `own` on the empty square `square`, one mask per
// direction in DIRECTIONS order. The six directions with a row step run in
// pairs: the second lane holds the board mirrored top to bottom (a byte
// swap), where a step down is a step up of the real board. The depth-9
// bench runs about 2% faster this way than with eight scalar walks.
inline std::array<Mask, 8> flips_by_direction(int square, Mask own, Mask opp) {
  const Mask placed = Mask{1} << square;
  const MaskPair p{placed, __builtin_bswap64(placed)};
  const MaskPair o{own, __builtin_bswap64(own)};
  const MaskPair x{opp, __builtin_bswap64(opp)};
  const MaskPair diagonal = flips_one_direction<9>(p, o, x);  // (+1,+1) and (+1,-1)
  const MaskPair column = flips_one_direction<8>(p, o, x);    // (0,+1) and (0,-1)
  const MaskPair anti = flips_one_direction<7>(p, o, x);      // (-1,+1) and (-1,-1)
  return {flips_one_direction<1>(placed, own, opp),
          diagonal[0],
          column[0],
          anti[0],
          flips_one_direction<-1>(placed, own, opp),
          __builtin_bswap64(anti[1]),
          __builtin_bswap64(column[1]),
          __builtin_bswap64(diagonal[1])};
}

inline Mask flips(int square, Mask own, Mask opp) {
  const Mask placed = Mask{1} << square;
  const MaskPair p{placed, __builtin_bswap64(placed)};
  const MaskPair o{own, __builtin_bswap64(own)};
  const MaskPair x{opp, __builtin_bswap64(opp)};
  const MaskPair rows = flips_one_direction<9>(p, o, x) | flips_one_direction<8>(p, o, x) |
                        flips_one_direction<7>(p, o, x);
  return flips_one_direction<1>(placed, own, opp) | flips_one_direction<-1>(placed, own, opp) |
         rows[0] | __builtin_bswap64(rows[1]);
}

// w1 - w2 for the discs `one` and `two`.
inline int weight_difference(Mask one, Mask two) {
  int w = 0;
  for (const WeightClass& c : WEIGHT_CLASSES) {
    w += c.value * (std::popcount(one & c.squares) - std::popcount(two & c.squares));
  }
  return w;
}

// The static evaluation on masks: `one` and `two` the cells holding 1 and 2,
// `empty` the cells holding 0 (any other value lies in none of them), and
// `w` their weight difference, which the search keeps up to date move by
// move. Form and order of the double arithmetic are fixed: the search orders
// moves and collects ties by exact equality, so any rearrangement changes
// results in the last bit.
inline double evaluate(Mask one, Mask two, Mask empty, Side side, int w) {
  const int d1 = std::popcount(one);
  const int d2 = std::popcount(two);
  const MaskPair mobility = legal_moves_eight(
      MaskPair{one, two}, MaskPair{~empty & ~one, ~empty & ~two}, MaskPair{empty, empty});
  const int m1 = std::popcount(mobility[0]);
  const int m2 = std::popcount(mobility[1]);

  // A blocked side to move ends the game; side 0 is never blocked.
  if (side != 0) {
    const int to_move = side == 1 ? m1 : m2;
    if (to_move == 0) {
      if (d1 > d2) return static_cast<double>(d1 - d2) + 100000.0;
      if (d1 < d2) return static_cast<double>(d1 - d2) - 100000.0;
      return 0.0;
    }
  }

  double t = (static_cast<double>(d1 + d2) - 4.0) / 60.0;
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;

  const double a = (15.0 - t * 13.0) * static_cast<double>(m1 - m2);
  const double b = (10.0 - t * 9.0) * static_cast<double>(w);
  const double c = ((t * 17.0) * t - 2.0) * static_cast<double>(d1 - d2);
  return a + (b + c);
}

inline double evaluate(Mask one, Mask two, Mask empty, Side side) {
  return evaluate(one, two, empty, side, weight_difference(one, two));
}

// The cells of `board` equal to `value`: four compares and three packs per
// 16 cells with SSE2, a plain loop elsewhere.
inline Mask cells_equal(const Board& board, std::int32_t value) {
  const std::int32_t* cells = board.cells[0].data();
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi32(value);
  Mask mask = 0;
  for (int i = 0; i < 64; i += 16) {
    const auto eq = [&](int at) {
      return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + at)), key);
    };
    // Compare results are 0 or -1, which the saturating packs keep.
    const __m128i lo = _mm_packs_epi32(eq(i), eq(i + 4));
    const __m128i hi = _mm_packs_epi32(eq(i + 8), eq(i + 12));
    const auto bits16 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
    mask |= Mask{bits16} << i;
  }
  return mask;
#else
  Mask mask = 0;
  for (int i = 0; i < 64; ++i) mask |= Mask{cells[i] == value} << i;
  return mask;
#endif
}

// The three masks of a board. It holds only 0, 1 and 2 when they cover
// every cell.
struct BoardMasks {
  Mask empty;
  Mask one;
  Mask two;
  bool ordinary() const { return (empty | one | two) == ~Mask{0}; }
};

inline BoardMasks board_masks(const Board& board) {
#if defined(__SSE2__)
  // One pass over the cells for all three masks.
  const std::int32_t* cells = board.cells[0].data();
  const __m128i keys[3] = {_mm_set1_epi32(0), _mm_set1_epi32(1), _mm_set1_epi32(2)};
  Mask out[3] = {0, 0, 0};
  for (int i = 0; i < 64; i += 16) {
    __m128i v[4];
    for (int j = 0; j < 4; ++j) {
      v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i + 4 * j));
    }
    for (int k = 0; k < 3; ++k) {
      const __m128i lo =
          _mm_packs_epi32(_mm_cmpeq_epi32(v[0], keys[k]), _mm_cmpeq_epi32(v[1], keys[k]));
      const __m128i hi =
          _mm_packs_epi32(_mm_cmpeq_epi32(v[2], keys[k]), _mm_cmpeq_epi32(v[3], keys[k]));
      const auto bits16 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
      out[k] |= Mask{bits16} << i;
    }
  }
  return BoardMasks{out[0], out[1], out[2]};
#else
  return BoardMasks{cells_equal(board, 0), cells_equal(board, 1), cells_equal(board, 2)};
#endif
}

}  // namespace bits

}  // namespace flankmind
