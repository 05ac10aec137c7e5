// Micro-benchmarks of the hot operations of the move rules and the
// evaluation, on three of the benchmark positions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/positions.h"
#include "game/board.h"
#include "search/zobrist.h"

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

// Every legal move of the position in turn, made and taken back.
void BM_apply_undo(benchmark::State& state) {
  bench::Sample s = sample(static_cast<int>(state.range(0)));
  const std::vector<Square> legal = testing::legal_squares(s.board, s.side);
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

}  // namespace
