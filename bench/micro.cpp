// Micro-benchmarks of the hot operations of the move rules and the
// evaluation, on three of the benchmark positions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/positions.h"
#include "eval/eval.h"
#include "game/bitboard.h"
#include "game/board.h"
#include "game/zobrist.h"
#include "search/children.h"
#include "search/search.h"

using namespace flankmind;

namespace {

// The benchmark positions at plies 0, 20 and 40, with the side to move.
bench::Sample sample(int plies) {
  for (const bench::Sample& s : bench::workload_positions()) {
    if (s.label == (plies == 0 ? "start" : "ply" + std::to_string(plies))) return s;
  }
  std::abort();
}

const std::vector<int> kPlies{0, 20, 40};

void args(benchmark::internal::Benchmark* b) {
  for (int plies : kPlies) b->Arg(plies);
}

void BM_count_legal_moves(benchmark::State& state) {
  const bench::Sample s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(count_legal_moves(s.board, s.side));
  }
}
BENCHMARK(BM_count_legal_moves)->Apply(args);

void BM_evaluate(benchmark::State& state) {
  const bench::Sample s = sample(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluate(s.board, s.side));
  }
}
BENCHMARK(BM_evaluate)->Apply(args);

// The pattern evaluation from scratch: the eight symmetric boards, 46
// pattern reads, both sides' moves and frontiers. The weights' values do
// not matter to the time, only the phase table the position reads.
void BM_pattern_evaluate(benchmark::State& state) {
  const bench::Sample s = sample(static_cast<int>(state.range(0)));
  const bits::BoardMasks masks = bits::board_masks(s.board);
  const bits::Mask own = s.side == 1 ? masks.one : masks.two;
  const bits::Mask opp = s.side == 1 ? masks.two : masks.one;
  static const eval::Weights weights = eval::zero_weights(30);
  for (auto _ : state) {
    benchmark::DoNotOptimize(eval::evaluate_scaled(weights, own, opp));
  }
}
BENCHMARK(BM_pattern_evaluate)->Apply(args);

// Every legal move of the position in turn, made and taken back.
void BM_apply_undo(benchmark::State& state) {
  bench::Sample s = sample(static_cast<int>(state.range(0)));
  const std::vector<Square> legal = bench::legal_squares(s.board, s.side);
  if (legal.empty()) {
    state.SkipWithError("no legal move");
    return;
  }
  init_zobrist_from_seed(1);
  const PositionHash hash = root_hash(s.board, s.side);
  std::size_t i = 0;
  for (auto _ : state) {
    const Square m = legal[i];
    i = i + 1 == legal.size() ? 0 : i + 1;
    MoveOutcome out = apply_move(s.board, s.side, m.col, m.row, hash);
    benchmark::DoNotOptimize(out.hash);
    undo_move(s.board, s.side, m.col, m.row, out.flips);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_apply_undo)->Apply(args);

// The child generation kernels of the bitboard search, each in the build
// that uses it; the counter gives the time per child.
using Generate = int (*)(bits::Mask, bits::Mask, Side, PositionHash, int, children::Child*);

int generate_scalar_v2(bits::Mask own, bits::Mask opp, Side side, PositionHash hash, int weights,
                       children::Child* out) {
  return children::generate_scalar<true>(own, opp, side, hash, weights, out);
}
int generate_vector_v2(bits::Mask own, bits::Mask opp, Side side, PositionHash hash, int weights,
                       children::Child* out) {
  return children::generate_vector<true>(own, opp, side, hash, weights, out);
}
#if defined(__x86_64__)
__attribute__((target("arch=x86-64-v3"))) int generate_vector_v3(bits::Mask own, bits::Mask opp,
                                                                 Side side, PositionHash hash,
                                                                 int weights,
                                                                 children::Child* out) {
  return children::generate_vector<true>(own, opp, side, hash, weights, out);
}
__attribute__((target("arch=x86-64-v4"))) int generate_vector_v4(bits::Mask own, bits::Mask opp,
                                                                 Side side, PositionHash hash,
                                                                 int weights,
                                                                 children::Child* out) {
  return children::generate_vector<true>(own, opp, side, hash, weights, out);
}
#endif

void BM_children(benchmark::State& state, Generate generate, SearchVariant needs) {
  if (!variant_supported(needs)) {
    state.SkipWithError("this CPU cannot run this build");
    return;
  }
  const bench::Sample s = sample(static_cast<int>(state.range(0)));
  init_zobrist_from_seed(1);
  const bits::BoardMasks masks = bits::board_masks(s.board);
  const bits::Mask own = s.side == 1 ? masks.one : masks.two;
  const bits::Mask opp = s.side == 1 ? masks.two : masks.one;
  const int weights = bits::weight_difference(masks.one, masks.two);
  const PositionHash hash = root_hash(s.board, s.side);
  children::Child out[64];
  int count = 0;
  for (auto _ : state) {
    count = generate(own, opp, s.side, hash, weights, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_child"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_children, scalar_v2, &generate_scalar_v2, SearchVariant::V2)->Apply(args);
BENCHMARK_CAPTURE(BM_children, vector_v2, &generate_vector_v2, SearchVariant::V2)->Apply(args);
#if defined(__x86_64__)
BENCHMARK_CAPTURE(BM_children, vector_v3, &generate_vector_v3, SearchVariant::V3)->Apply(args);
BENCHMARK_CAPTURE(BM_children, vector_v4, &generate_vector_v4, SearchVariant::V4)->Apply(args);
#endif

}  // namespace
