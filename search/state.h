// Every piece of process-wide state, and the rule for using it.
//
//   state           lives in            changed by
//   hash keys       game/zobrist.cpp  init_zobrist, init_zobrist_from_seed
//   table           search/table.cpp    store_entry, store_entry_squares, clear_table
//   node counter    search/search.cpp   every search node, reset_nodes_searched
//   interrupt hook  search/search.cpp   set_interrupt_check (the module, at import)
//   search build    search/search.cpp   chosen at load from the CPU; set_search_variant
//   engine lock     module/module.cpp   taken by the module's init and minimax_moves,
//                                       with a per-thread flag that refuses re-entry
//
// The endgame solver (endgame/) shares none of it. Its own state is the
// solver instance with its tables, reused from call to call, and the solver
// lock, both in module/endgame_module.cpp; flankmind._endgame.solve holds the
// lock through each solve.
//
// The rule: one search, key draw or table clear at a time. The engine takes
// no lock itself; a caller that may overlap with another holds one lock of
// its own around every use (the module holds its engine lock through each
// call). New keys make every stored entry meaningless, so a key draw is
// followed by clear_table before the next search, under the same lock.
// Everything else (boards, child records, results) belongs to the call that
// made it.
#pragma once

#include <cstdint>

namespace flankmind {

// Keys from `seed`, an empty table, the node counter at 0 and no interrupt
// hook: a known start for tests, the benchmark and the fuzzer.
void reset_engine_state(std::uint32_t seed);

}  // namespace flankmind
