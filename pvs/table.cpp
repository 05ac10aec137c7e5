#include "pvs/table.h"

#include <algorithm>
#include <stdexcept>

namespace flankmind::pvs {

Table::Table(int bits) {
  if (bits < 1 || bits > 30) throw std::invalid_argument("table bits must be 1 to 30");
  slots_.assign(std::size_t{2} << bits, TableSlot{});
  mask_ = (std::uint64_t{1} << bits) - 1;
  for (TableSlot& s : slots_) s.generation = 0;
}

void Table::new_search() {
  if (++generation_ == 0) {
    // Wrapped: slots 255 searches old would read as current, so clear them.
    std::fill(slots_.begin(), slots_.end(), TableSlot{});
    generation_ = 1;
  }
}

void Table::store(Mask own, Mask opp, int depth, int lower, int upper, int move) {
  TableSlot* b = bucket(own, opp);
  TableSlot* slot = nullptr;
  for (int i = 0; i < 2 && !slot; ++i) {
    if (b[i].generation == generation_ && b[i].own == own && b[i].opp == opp) slot = &b[i];
  }
  if (slot) {
    if (depth < slot->depth) return;  // keep the deeper result
    if (depth == slot->depth) {
      // The same depth: both bounds hold, so narrow them.
      const int narrow_lower = std::max<int>(lower, slot->lower);
      const int narrow_upper = std::min<int>(upper, slot->upper);
      // Bounds from searches of different windows can cross (the search is
      // not perfectly stable); then the newer ones win.
      if (narrow_lower <= narrow_upper) {
        lower = narrow_lower;
        upper = narrow_upper;
      }
      if (move == 64) move = slot->move;
    }
  } else {
    const auto worth = [&](const TableSlot& s) {
      return s.generation == generation_ ? s.depth + 1 : 0;
    };
    slot = worth(b[0]) <= worth(b[1]) ? &b[0] : &b[1];
  }
  slot->own = own;
  slot->opp = opp;
  slot->lower = static_cast<std::int8_t>(lower);
  slot->upper = static_cast<std::int8_t>(upper);
  slot->depth = static_cast<std::uint8_t>(depth);
  slot->move = static_cast<std::uint8_t>(move);
  slot->generation = generation_;
}

}  // namespace flankmind::pvs
