// Weight tying for the families whose base is symmetric in itself: a
// configuration and its images under the base's own symmetries share one
// weight, so the evaluation is invariant under the symmetries of the board.
#pragma once

#include <cstdint>
#include <vector>

#include "eval/eval.h"

namespace flankmind::eval {

// For each entry of a phase table, the smallest entry it is tied to (itself
// when it is the smallest). The trainer fits one weight per distinct value.
std::vector<std::uint32_t> tied_index();

// Copies every tied entry's weight from its smallest entry.
void tie_weights(Weights& w);

}  // namespace flankmind::eval
