// The pattern evaluation: a position's value in discs for the side to move,
// as a sum of integer weights looked up per pattern instance, plus tables
// for mobility, potential mobility and the parity of the empties.
//
// What it offers (a small, stable interface; plain C++, bitboards only):
//   Weights w = load_weights(path);   // throws WeightFileError, never crashes
//   int v = evaluate(w, own, opp);    // discs, rounded, clamped to [-64, 64]
//   int f = evaluate_scaled(w, own, opp);  // 1/SCALE discs, unclamped
//   int l = evaluate_or_final(w, own, opp);  // evaluate, or the final score
// `own` are the discs of the side to move, `opp` its opponent's, disjoint.
// A Weights object is immutable once loaded and may be shared by threads.
//
// The weights come in phases by the number of empties (the file says which
// empties use which phase). Every phase holds one table per family of
// patterns.h and one per extra term, back to back; a table entry is an int16
// in 1/SCALE discs. The evaluation is computed from scratch: about as fast
// as an incremental update once the move making of the search is counted
// (the figures are in the README and bench/micro.cpp).
//
// The weight file, all integers little-endian:
//   8 bytes   magic "FMKEVAL\n"
//   u32       version (1)
//   u32       SCALE
//   u32       phase count P (1 to 61)
//   u32       table count T, then T x u32 the table sizes (must match TABLE_SIZES)
//   64 bytes  the phase of each empties count 0..60, then 3 zero bytes
//   P x TABLE_SIZE x i16  the weights, phase by phase
//   u64       FNV-1a 64 of every byte before it
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "eval/patterns.h"
#include "game/bitboard.h"

namespace flankmind::eval {

inline constexpr int SCALE = 64;  // weight units per disc
inline constexpr int MAX_EMPTIES = 60;

// The extra terms, each a table indexed by a clamped count.
enum Extra : int {
  MOBILITY,            // legal moves of the side to move
  OPPONENT_MOBILITY,   // legal moves of its opponent
  POTENTIAL,           // empties next to an opponent's disc
  OPPONENT_POTENTIAL,  // empties next to one of the side to move's discs
  PARITY,              // the number of empties, odd or even
};
inline constexpr int EXTRA_COUNT = PARITY + 1;
inline constexpr std::array<int, EXTRA_COUNT> EXTRA_SIZES{36, 36, 64, 64, 2};

inline constexpr int TABLE_COUNT = FAMILY_COUNT + EXTRA_COUNT;
inline constexpr std::array<int, TABLE_COUNT> TABLE_SIZES = [] {
  std::array<int, TABLE_COUNT> s{};
  for (int f = 0; f < FAMILY_COUNT; ++f) s[f] = pow3(SHAPES[f].size);
  for (int e = 0; e < EXTRA_COUNT; ++e) s[FAMILY_COUNT + e] = EXTRA_SIZES[e];
  return s;
}();
inline constexpr std::array<int, TABLE_COUNT> TABLE_OFFSETS = [] {
  std::array<int, TABLE_COUNT> o{};
  int at = 0;
  for (int t = 0; t < TABLE_COUNT; ++t) {
    o[t] = at;
    at += TABLE_SIZES[t];
  }
  return o;
}();
constexpr int extra_offset(Extra e) { return TABLE_OFFSETS[FAMILY_COUNT + int(e)]; }
// Entries of one phase.
inline constexpr int TABLE_SIZE = TABLE_OFFSETS[TABLE_COUNT - 1] + TABLE_SIZES[TABLE_COUNT - 1];
// Table entries one position adds up: one per pattern instance and per extra.
inline constexpr int FEATURE_COUNT = PATTERN_INSTANCE_COUNT + EXTRA_COUNT;

struct WeightFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Weights {
  int phase_count = 0;
  std::array<std::uint8_t, MAX_EMPTIES + 1> phase_of_empties{};
  std::vector<std::int16_t> table;  // phase_count * TABLE_SIZE

  // Positions off the game's path (fewer than four discs) use the phase of
  // 60 empties.
  const std::int16_t* phase_table(int empties) const {
    const int e = empties < MAX_EMPTIES ? empties : MAX_EMPTIES;
    return table.data() + std::size_t{phase_of_empties[e]} * TABLE_SIZE;
  }
};

// All zero, `phase_count` phases spread evenly over the empties counts.
Weights zero_weights(int phase_count);

// Throw WeightFileError naming the file and the fault: missing or
// unreadable, truncated, wrong magic, version, scale or layout, bad checksum.
Weights load_weights(const std::string& path);
Weights weights_from_bytes(std::string_view bytes, const std::string& name = "weights");
std::string weights_to_bytes(const Weights& w);
void save_weights(const Weights& w, const std::string& path);

// --- Evaluation ---------------------------------------------------------------

namespace detail {

constexpr Mask NOT_A = 0xFEFEFEFEFEFEFEFEull;
constexpr Mask NOT_H = 0x7F7F7F7F7F7F7F7Full;

// The squares next to any of `m`, in all eight directions.
inline Mask neighbours(Mask m) {
  const Mask row = m | ((m & NOT_A) >> 1) | ((m & NOT_H) << 1);
  return (row | (row << 8) | (row >> 8)) & ~m;
}

struct Symmetric {
  std::array<Mask, 8> own, opp;
};

inline Symmetric symmetric_boards(Mask own, Mask opp) {
  Symmetric s;
  const auto fill = [](std::array<Mask, 8>& b, Mask m) {
    b[0] = m;
    b[4] = transpose(m);
    b[1] = mirror_columns(b[0]);
    b[5] = mirror_columns(b[4]);
    b[2] = mirror_rows(b[0]);
    b[3] = mirror_rows(b[1]);
    b[6] = mirror_rows(b[4]);
    b[7] = mirror_rows(b[5]);
  };
  fill(s.own, own);
  fill(s.opp, opp);
  return s;
}

template <int F, typename Visit>
[[gnu::always_inline]] inline void visit_family(const Symmetric& s, Visit&& visit) {
  constexpr Instances in = INSTANCES[F];
  for (int i = 0; i < in.count; ++i) {
    const int k = in.symmetry[i];
    visit(TABLE_OFFSETS[F] + read_base<F>(s.own[k], s.opp[k]));
  }
}

// Both sides' legal moves: [0] the side to move's, [1] its opponent's.
inline bits::MaskPair both_moves(Mask own, Mask opp) {
  const Mask empty = ~(own | opp);
  return bits::legal_moves_eight(bits::MaskPair{own, opp}, bits::MaskPair{opp, own},
                                 bits::MaskPair{empty, empty});
}

template <typename Visit>
[[gnu::always_inline]] inline void visit_features(Mask own, Mask opp, bits::MaskPair moves,
                                                  Visit&& visit) {
  const Symmetric s = symmetric_boards(own, opp);
  visit_family<EDGE_2X>(s, visit);
  visit_family<CORNER_3X3>(s, visit);
  visit_family<CORNER_2X5>(s, visit);
  visit_family<LINE_2>(s, visit);
  visit_family<LINE_3>(s, visit);
  visit_family<LINE_4>(s, visit);
  visit_family<DIAGONAL_8>(s, visit);
  visit_family<DIAGONAL_7>(s, visit);
  visit_family<DIAGONAL_6>(s, visit);
  visit_family<DIAGONAL_5>(s, visit);
  visit_family<DIAGONAL_4>(s, visit);

  const Mask empty = ~(own | opp);
  const auto extra = [&](Extra e, int count) {
    const int last = EXTRA_SIZES[e] - 1;
    visit(extra_offset(e) + (count < last ? count : last));
  };
  extra(MOBILITY, std::popcount(moves[0]));
  extra(OPPONENT_MOBILITY, std::popcount(moves[1]));
  extra(POTENTIAL, std::popcount(neighbours(opp) & empty));
  extra(OPPONENT_POTENTIAL, std::popcount(neighbours(own) & empty));
  extra(PARITY, std::popcount(empty) & 1);
}

}  // namespace detail

// The table index (within one phase) of each of the FEATURE_COUNT features
// of the position; the value of a position whose side to move has a move is
// the sum of those entries of its phase (training rows are such positions).
inline void feature_indices(Mask own, Mask opp, std::uint32_t* out) {
  int n = 0;
  detail::visit_features(own, opp, detail::both_moves(own, opp),
                         [&](int index) { out[n++] = static_cast<std::uint32_t>(index); });
}

// `moves` are both sides' legal moves, as detail::both_moves gives them. A
// side that must pass is valued as its opponent to move, negated: the tables
// are fitted on positions whose side to move has a move, and the pass costs
// no ply.
inline int evaluate_scaled(const Weights& w, Mask own, Mask opp, bits::MaskPair moves) {
  const std::int16_t* t = w.phase_table(64 - std::popcount(own | opp));
  int sum = 0;
  if (moves[0] == 0 && moves[1] != 0) {
    detail::visit_features(opp, own, bits::MaskPair{moves[1], 0},
                           [&](int index) { sum -= t[index]; });
  } else {
    detail::visit_features(own, opp, moves, [&](int index) { sum += t[index]; });
  }
  return sum;
}

inline int evaluate_scaled(const Weights& w, Mask own, Mask opp) {
  return evaluate_scaled(w, own, opp, detail::both_moves(own, opp));
}

// Nearest whole disc (halves away from zero), within [-64, 64].
constexpr int scaled_to_discs(int scaled) {
  const int d = scaled >= 0 ? (scaled + SCALE / 2) / SCALE : -((-scaled + SCALE / 2) / SCALE);
  return d < -64 ? -64 : d > 64 ? 64 : d;
}

inline int evaluate(const Weights& w, Mask own, Mask opp) {
  return scaled_to_discs(evaluate_scaled(w, own, opp));
}

// The evaluation, or the final score (empties to the winner) when neither
// side can move: the value of a search's leaf, for the cost of one
// evaluation.
inline int evaluate_or_final(const Weights& w, Mask own, Mask opp) {
  const bits::MaskPair moves = detail::both_moves(own, opp);
  if ((moves[0] | moves[1]) == 0) {
    const int diff = std::popcount(own) - std::popcount(opp);
    const int empties = 64 - std::popcount(own | opp);
    return diff > 0 ? diff + empties : diff < 0 ? diff - empties : 0;
  }
  return scaled_to_discs(evaluate_scaled(w, own, opp, moves));
}

}  // namespace flankmind::eval
