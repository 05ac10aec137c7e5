// libFuzzer target over the search's entry: any cells (odd values too), any
// side, shallow depths, finite, infinite and closed windows.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "game/board.h"
#include "game/zobrist.h"
#include "search/search.h"
#include "search/state.h"
#include "search/table.h"
#include "tests/cpp/support.h"

namespace fm = flankmind;

namespace {

using fm::testing::kInf;

[[noreturn]] void fail(const char* what, const fm::Board& board, fm::Side side, int depth,
                       double alpha, double beta) {
  std::fprintf(stderr, "invariant broken: %s\nside %d depth %d window (%.17g, %.17g)\n", what, side,
               depth, alpha, beta);
  for (const auto& row : board.cells) {
    for (std::int32_t cell : row) std::fprintf(stderr, " %d", cell);
    std::fprintf(stderr, "\n");
  }
  std::abort();
}

bool valid_cell(std::int32_t cell) { return cell == 0 || cell == 1 || cell == 2; }

double window_edge(FuzzedDataProvider& in, double infinity) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return infinity;
    case 1:
      return -infinity;
    case 2:
      return in.ConsumeIntegralInRange<int>(-200, 200) * 0.5;
    default:
      return in.ConsumeFloatingPointInRange<double>(-300.0, 300.0);
  }
}

fm::Board make_board(FuzzedDataProvider& in) {
  fm::Board board;
  if (in.ConsumeBool()) {
    // A played position: the start and a few moves, passing when blocked.
    board = fm::testing::start_position();
    fm::Side mover = 1;
    const int plies = in.ConsumeIntegralInRange<int>(0, 60);
    for (int ply = 0; ply < plies; ++ply) {
      const std::vector<fm::Square> legal = fm::testing::legal_squares(board, mover);
      if (legal.empty()) {
        mover = fm::opponent(mover);
        continue;
      }
      const fm::Square move = legal[in.ConsumeIntegralInRange<std::size_t>(0, legal.size() - 1)];
      fm::apply_move(board, mover, move.col, move.row, 0);
      mover = fm::opponent(mover);
    }
    // Now and then an odd value dropped in.
    while (in.remaining_bytes() > 0 && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      const int square = in.ConsumeIntegralInRange<int>(0, 63);
      board.cells[square / 8][square % 8] = in.PickValueInArray<std::int32_t>({3, -1});
    }
  } else {
    // Raw cells, weighted towards the usual values.
    static constexpr std::int32_t kCells[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, -1};
    for (auto& row : board.cells)
      for (std::int32_t& cell : row) cell = in.PickValueInArray(kCells);
  }
  return board;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fm::reset_engine_state(20240601);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fm::Side side = in.ConsumeIntegralInRange<fm::Side>(0, 3);
  const std::int32_t depth = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
  const double alpha = window_edge(in, -kInf);
  const double beta = window_edge(in, kInf);
  const fm::Board root = make_board(in);

  const bool all_valid = std::all_of(root.cells.begin(), root.cells.end(), [](const auto& row) {
    return std::all_of(row.begin(), row.end(), valid_cell);
  });
  const fm::PositionHash hash = fm::root_hash(root, side);

  fm::clear_table();
  fm::Board board = root;
  const fm::SearchResult result = fm::minimax(board, side, depth, alpha, beta, hash);

  // The board: make and unmake restore it exactly when every cell is 0, 1 or
  // 2 and a real side moves. Otherwise undo writes the opponent's value over
  // whatever was flipped, but empties stay empty and every changed cell
  // holds a side's disc.
  if (all_valid && (side == 1 || side == 2)) {
    if (!(board == root)) fail("board not restored", root, side, depth, alpha, beta);
  }
  for (int row = 0; row < 8; ++row) {
    for (int col = 0; col < 8; ++col) {
      const std::int32_t before = root.cells[row][col];
      const std::int32_t after = board.cells[row][col];
      if ((before == 0) != (after == 0))
        fail("empty square changed", root, side, depth, alpha, beta);
      if (before != after && after != 1 && after != 2)
        fail("changed square holds no side's disc", root, side, depth, alpha, beta);
      if ((side == 1 || side == 2) && valid_cell(before) && before != after)
        fail("0/1/2 square changed", root, side, depth, alpha, beta);
    }
  }

  // The value: a leaf's evaluation or a minimum/maximum over finite leaves.
  if (!std::isfinite(result.value)) fail("value not finite", root, side, depth, alpha, beta);

  // The moves: legal at the root, each listed once; none at a leaf, at
  // least one when there is a move to make.
  bool has_move = false;
  for (int row = 0; row < 8 && !has_move; ++row)
    for (int col = 0; col < 8 && !has_move; ++col)
      has_move = !fm::collect_flips(root, side, col, row).empty();
  if (depth == 0 || !has_move) {
    if (!result.moves.empty()) fail("moves at a leaf", root, side, depth, alpha, beta);
    const double leaf = fm::evaluate(root, side);
    if (result.value != leaf)
      fail("leaf value is not the evaluation", root, side, depth, alpha, beta);
  } else if (result.moves.empty()) {
    fail("no move listed", root, side, depth, alpha, beta);
  }
  for (std::size_t i = 0; i < result.moves.size(); ++i) {
    const fm::Square m = result.moves[i];
    if (m.col < 0 || m.col > 7 || m.row < 0 || m.row > 7 ||
        fm::collect_flips(root, side, m.col, m.row).empty())
      fail("illegal move listed", root, side, depth, alpha, beta);
    if (std::find(result.moves.begin(), result.moves.begin() + i, m) != result.moves.begin() + i)
      fail("move listed twice", root, side, depth, alpha, beta);
  }

  // The same request again, on the table the first one left: answered alike.
  {
    fm::Board again = root;
    const fm::SearchResult repeat = fm::minimax(again, side, depth, alpha, beta, hash);
    if (repeat.value != result.value || repeat.moves != result.moves)
      fail("repeated request answered differently", root, side, depth, alpha, beta);
  }

  // The general path, on a fresh table, gives the very same answer.
  fm::clear_table();
  fm::Board general_board = root;
  const fm::SearchResult general =
      fm::minimax_general(general_board, side, depth, alpha, beta, hash);
  if (std::memcmp(&general.value, &result.value, sizeof(double)) != 0 ||
      general.moves != result.moves)
    fail("minimax and minimax_general disagree", root, side, depth, alpha, beta);
  if (!(general_board == board))
    fail("minimax and minimax_general leave different boards", root, side, depth, alpha, beta);
  return 0;
}
