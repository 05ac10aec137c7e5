// Micro-benchmarks of the hot operations of the move rules and the
// evaluation, on the start position and on positions of one seeded game.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "game/board.h"
#include "search/search.h"

using namespace flankmind;

namespace {

Board start_position() {
  Board b;
  b.cells[3][3] = b.cells[4][4] = 2;
  b.cells[3][4] = b.cells[4][3] = 1;
  return b;
}

struct Sample {
  Board board;
  Side side;
};

// The position after `plies` moves of a game that always plays the legal
// square at a fixed stride through the row-major list; a blocked side passes.
Sample position_after(int plies) {
  Board b = start_position();
  Side side = 1;
  for (int ply = 0; ply < plies; ++ply) {
    std::vector<Square> legal;
    for (int pass = 0; pass < 2 && legal.empty(); ++pass) {
      if (pass == 1) side = opponent(side);
      for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col)
          if (!collect_flips(b, side, col, row).empty()) legal.push_back({col, row});
    }
    if (legal.empty()) break;
    const Square m = legal[(ply * 7 + 3) % legal.size()];
    apply_move(b, side, m.col, m.row, 0);
    side = opponent(side);
  }
  return {b, side};
}

const std::vector<int> kPlies{0, 20, 40};

void args(benchmark::internal::Benchmark* b) {
  for (int plies : kPlies) b->Arg(plies);
}

void BM_count_legal_moves(benchmark::State& state) {
  const Sample s = position_after(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(count_legal_moves(s.board, s.side));
  }
}
BENCHMARK(BM_count_legal_moves)->Apply(args);

void BM_evaluate(benchmark::State& state) {
  const Sample s = position_after(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluate(s.board, s.side));
  }
}
BENCHMARK(BM_evaluate)->Apply(args);

// Every legal move of the position in turn, made and taken back.
void BM_apply_undo(benchmark::State& state) {
  Sample s = position_after(static_cast<int>(state.range(0)));
  std::vector<Square> legal;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      if (!collect_flips(s.board, s.side, col, row).empty()) legal.push_back({col, row});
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
