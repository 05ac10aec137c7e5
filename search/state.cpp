#include "search/state.h"

#include "game/zobrist.h"
#include "search/search.h"
#include "search/table.h"

namespace flankmind {

void reset_engine_state(std::uint32_t seed) {
  init_zobrist_from_seed(seed);
  clear_table();
  reset_nodes_searched();
  set_interrupt_check(nullptr);
}

}  // namespace flankmind
