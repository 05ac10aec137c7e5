// The transposition table of the full-rules search: a fixed number of
// two-slot buckets, keyed by the whole position (both masks), so a hit is
// never a collision. Each slot keeps a lower and an upper bound in discs,
// the depth they hold for and the best move. A slot of an older search
// (another generation) is treated as empty, which makes a search at a fixed
// depth independent of what was searched before it without clearing the
// memory each time; on a new search the deeper of the two slots is kept and
// the shallower (or older) one replaced.
#pragma once

#include <cstdint>
#include <vector>

namespace flankmind::pvs {

using Mask = std::uint64_t;

struct TableSlot {
  Mask own = 0;
  Mask opp = 0;
  std::int8_t lower = -127;
  std::int8_t upper = 127;
  std::uint8_t depth = 0;
  std::uint8_t move = 64;  // 64: none
  std::uint8_t generation = 0;
};
static_assert(sizeof(TableSlot) == 24);

class Table {
 public:
  // 2^bits buckets of two slots (48 bytes a bucket).
  explicit Table(int bits);

  // Starts a new search: every slot stored before reads as empty.
  void new_search();

  const TableSlot* probe(Mask own, Mask opp) const {
    const TableSlot* b = bucket(own, opp);
    for (int i = 0; i < 2; ++i) {
      if (b[i].generation == generation_ && b[i].own == own && b[i].opp == opp) return &b[i];
    }
    return nullptr;
  }

  void store(Mask own, Mask opp, int depth, int lower, int upper, int move);

  std::size_t bytes() const { return slots_.size() * sizeof(TableSlot); }

 private:
  static std::uint64_t hash(Mask own, Mask opp) {
    std::uint64_t h =
        own * 0x9E3779B97F4A7C15ull ^ (opp + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
  }
  const TableSlot* bucket(Mask own, Mask opp) const {
    return &slots_[(hash(own, opp) & mask_) * 2];
  }
  TableSlot* bucket(Mask own, Mask opp) { return &slots_[(hash(own, opp) & mask_) * 2]; }

  std::vector<TableSlot> slots_;
  std::uint64_t mask_;
  std::uint8_t generation_ = 1;
};

}  // namespace flankmind::pvs
