// count_legal_moves and evaluate run for every child the search generates:
// they must never touch the heap. Global operator new is replaced in this
// executable only, to count calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "game/board.h"
#include "tests/cpp/support.h"

namespace {
long allocations = 0;
}  // namespace

// Every plain form is replaced, so no block from a sanitizer's own operator
// new ever reaches free(). Where GCC inlines a replacement delete into a
// new-expression it takes the free() for a mismatch; every block here comes
// from malloc().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size) {
  if (void* p = operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace flankmind {
namespace {

using testing::board_from_rows;

TEST(AllocationTest, MobilityAndEvaluationAllocateNothing) {
  const Board boards[] = {
      testing::start_position(),
      board_from_rows({"..1.....", "..12....", ".22211..", "..1212..", "..2221..", "...1....",
                       "........", "........"}),
      // Odd cells and sides take the same code, and must not allocate either.
      board_from_rows({"3.......", ".2......", "..1.....", "...21...", "...12...", ".....9..",
                       "........", ".......1"}),
      testing::filled_board(1),
  };
  // The counter itself works: a flip list does allocate.
  long before = allocations;
  const MoveList flips = collect_flips(boards[0], 1, 3, 2);
  ASSERT_FALSE(flips.empty());
  ASSERT_GT(allocations, before);

  for (const Board& board : boards) {
    for (Side side : {0, 1, 2, 3}) {
      before = allocations;
      volatile std::int32_t moves = count_legal_moves(board, side);
      volatile double value = evaluate(board, side);
      (void)moves;
      (void)value;
      EXPECT_EQ(allocations, before) << "side " << side;
    }
  }
}

}  // namespace
}  // namespace flankmind
