// Child generation of the bitboard search: each legal move's flips, its
// hash and weight update, and the one-ply score of the position it leads to.
//
// Two kernels give the same children bit for bit. The scalar one walks the
// moves one at a time with the kernels of game/bitboard.h; it is the
// reference and the x86-64-v2 path. The vector one takes the flips of four
// moves per 256-bit register and both sides' mobility of two children per
// register; the search's v3 and v4 builds use it. Both compute the score's
// disc-count factors once per node: every child has one disc more than its
// parent, so the factors are the same for all of them, and they are
// computed with evaluate()'s own expressions, so each score is the double
// evaluate() returns.
#pragma once

#include <bit>
#include <cstdint>

#include "game/bitboard.h"
#include "game/zobrist.h"

namespace flankmind::children {

using bits::Mask;

// One legal move of a bitboard node.
struct Child {
  double score;  // evaluate() after the move, opponent to move
  Mask flips;
  PositionHash hash;  // child's hash, updated exactly as move_hash does (0 if not asked for)
  int weights;        // child's w1 - w2
  int square;         // row * 8 + col
};

// evaluate()'s factors for positions of `discs` discs, in its expressions.
struct ScoreFactors {
  double mobility;
  double weights;
  double discs;
};

inline ScoreFactors score_factors(int discs) {
  double t = (static_cast<double>(discs) - 4.0) / 60.0;
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;
  return ScoreFactors{15.0 - t * 13.0, 10.0 - t * 9.0, (t * 17.0) * t - 2.0};
}

// evaluate(one, two, empty, to_move, w) given both sides' move counts.
[[gnu::always_inline]] inline double score(const ScoreFactors& f, Mask one, Mask two, int m1,
                                           int m2, Side to_move, int w) {
  const int d1 = std::popcount(one);
  const int d2 = std::popcount(two);
  if ((to_move == 1 ? m1 : m2) == 0) {
    if (d1 > d2) return static_cast<double>(d1 - d2) + 100000.0;
    if (d1 < d2) return static_cast<double>(d1 - d2) - 100000.0;
    return 0.0;
  }
  const double a = f.mobility * static_cast<double>(m1 - m2);
  const double b = f.weights * static_cast<double>(w);
  const double c = f.discs * static_cast<double>(d1 - d2);
  return a + (b + c);
}

// The hash and weight update of a move by `side` on `square` turning
// `flips`: the placed disc's key and weight, each flip's two keys and twice
// its weight. `with_hash` false leaves the hash 0 (children of a depth-1
// node are never probed).
template <bool with_hash>
[[gnu::always_inline]] inline void update(const ZobristKeys& keys, Side side, int square,
                                          Mask flips, PositionHash hash, int weights,
                                          PositionHash& child_hash, int& child_weights) {
  const std::uint64_t* mine = side == 1 ? keys.side1_disc_keys : keys.side2_disc_keys;
  PositionHash h = hash ^ mine[square];
  int gain = bits::square_weight(square);
  for (Mask f = flips; f != 0; f &= f - 1) {
    const int i = std::countr_zero(f);
    if constexpr (with_hash) h ^= keys.side1_disc_keys[i] ^ keys.side2_disc_keys[i];
    gain += 2 * bits::square_weight(i);
  }
  child_hash = with_hash ? h ^ keys.side1_to_move_key ^ keys.side2_to_move_key : 0;
  child_weights = side == 1 ? weights + gain : weights - gain;
}

// The scalar kernel: the children of `own` (side `side`) against `opp`, in
// ascending square order, into `out`; returns their number. 37 to 48 ns
// per child on the bench machine in the v2 build (flankmind_micro
// BM_children, plies 0, 20 and 40).
template <bool with_hash>
[[gnu::always_inline]] inline int generate_scalar(Mask own, Mask opp, Side side, PositionHash hash,
                                                  int weights, Child* out) {
  const ZobristKeys& keys = zobrist_keys();
  const Side other = opponent(side);
  const ScoreFactors f = score_factors(std::popcount(own | opp) + 1);
  int count = 0;
  for (Mask legal = bits::legal_moves(own, opp, ~(own | opp)); legal != 0; legal &= legal - 1) {
    const int square = std::countr_zero(legal);
    const Mask flips = bits::flips(square, own, opp);
    const Mask mover = own | flips | (Mask{1} << square);
    const Mask rest = opp & ~flips;
    Child& c = out[count++];
    c.flips = flips;
    c.square = square;
    update<with_hash>(keys, side, square, flips, hash, weights, c.hash, c.weights);
    const Mask one = side == 1 ? mover : rest;
    const Mask two = side == 1 ? rest : mover;
    const Mask empty = ~(one | two);
    const bits::MaskPair mobility = bits::legal_moves_eight(
        bits::MaskPair{one, two}, bits::MaskPair{two, one}, bits::MaskPair{empty, empty});
    c.score = score(f, one, two, std::popcount(mobility[0]), std::popcount(mobility[1]), other,
                    c.weights);
  }
  return count;
}

// Four masks in one 256-bit register (two SSE registers in a v2 build).
typedef Mask MaskQuad __attribute__((vector_size(32)));

// The flips of four moves of `own` against `opp`, one per lane; a lane with
// no placed disc gets none.
[[gnu::always_inline]] inline MaskQuad flips_quad(MaskQuad placed, Mask own, Mask opp) {
  const MaskQuad o = {own, own, own, own};
  const MaskQuad x = {opp, opp, opp, opp};
  using bits::flips_one_direction;
  return flips_one_direction<1>(placed, o, x) | flips_one_direction<-1>(placed, o, x) |
         flips_one_direction<8>(placed, o, x) | flips_one_direction<-8>(placed, o, x) |
         flips_one_direction<9>(placed, o, x) | flips_one_direction<-9>(placed, o, x) |
         flips_one_direction<7>(placed, o, x) | flips_one_direction<-7>(placed, o, x);
}

// The vector kernel: the same children as generate_scalar. 26 to 29 ns per
// child in the v3 build, 24 to 27 ns in the v4 build, on the same
// positions; in a v2 build, where each 256-bit operation is two SSE ones,
// 100 to 125 ns, so the v2 build keeps the scalar kernel.
template <bool with_hash>
[[gnu::always_inline]] inline int generate_vector(Mask own, Mask opp, Side side, PositionHash hash,
                                                  int weights, Child* out) {
  const ZobristKeys& keys = zobrist_keys();
  const Side other = opponent(side);
  const ScoreFactors f = score_factors(std::popcount(own | opp) + 1);
  int count = 0;
  for (Mask legal = bits::legal_moves(own, opp, ~(own | opp)); legal != 0; legal &= legal - 1) {
    out[count++].square = std::countr_zero(legal);
  }
  // Flips, four moves at a time; lanes past the last move place nothing.
  for (int i = 0; i < count; i += 4) {
    const auto placed = [&](int k) {
      return i + k < count ? Mask{1} << out[i + k].square : Mask{0};
    };
    const MaskQuad flips =
        flips_quad(MaskQuad{placed(0), placed(1), placed(2), placed(3)}, own, opp);
    for (int k = 0; k < 4 && i + k < count; ++k) out[i + k].flips = flips[k];
  }
  // Both sides' mobility, two children at a time; an odd last child is
  // paired with itself.
  for (int i = 0; i < count; i += 2) {
    Mask one[2], two[2];
    for (int k = 0; k < 2; ++k) {
      const Child& c = out[i + k < count ? i + k : i];
      const Mask mover = own | c.flips | (Mask{1} << c.square);
      const Mask rest = opp & ~c.flips;
      one[k] = side == 1 ? mover : rest;
      two[k] = side == 1 ? rest : mover;
    }
    const Mask empty0 = ~(one[0] | two[0]);
    const Mask empty1 = ~(one[1] | two[1]);
    const MaskQuad mobility = bits::legal_moves_eight(MaskQuad{one[0], two[0], one[1], two[1]},
                                                      MaskQuad{two[0], one[0], two[1], one[1]},
                                                      MaskQuad{empty0, empty0, empty1, empty1});
    for (int k = 0; k < 2 && i + k < count; ++k) {
      Child& c = out[i + k];
      update<with_hash>(keys, side, c.square, c.flips, hash, weights, c.hash, c.weights);
      c.score = score(f, one[k], two[k], std::popcount(mobility[2 * k]),
                      std::popcount(mobility[2 * k + 1]), other, c.weights);
    }
  }
  return count;
}

}  // namespace flankmind::children
