// The training pipeline of the pattern evaluation, from nothing to a weight
// file, reproducible from a seed:
//
//  1. Self-play: games from random openings (a random number of random
//     plies), then a shallow search with Gaussian noise on every root
//     move's value. The held-out games come from the same generator.
//  2. Exact labels: positions with few empties are solved by the endgame
//     solver; a cap per empties count keeps the expensive counts small.
//  3. From the end of the game backwards, phase by phase: positions beyond
//     the solver's reach are labelled by a fixed-depth search whose leaves
//     fall in phases already fitted, then the phase is fitted by ridge
//     least squares (conjugate gradients) over its sparse features, pulled
//     towards the phase fitted before it, which also fills in the
//     configurations the phase never saw.
//  4. Figures: mean absolute error on the held-out positions per empties
//     count, of the evaluation (against the label, and against the exact
//     score where the position was solved) and of a depth-6 search.
//
// Rounds: each round's games are played by the weights of the round before
// it, so the last round learns from games like the ones it will play; the
// last round also keeps the exact labels of the round before.
//
// Every random choice comes from the seed and the game's index, and every
// sum is reduced in a fixed order, so the weights depend only on the
// options, not on the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "eval/eval.h"

namespace flankmind::train {

struct Options {
  std::uint64_t seed = 1;
  int threads = 1;
  int rounds = 3;  // >1: smaller rounds train the self-play engine of the next
  int first_round_games = 20000;
  int first_round_exact_max = 14;
  int first_round_play_depth = 2;
  double first_round_noise = 2.0;
  int middle_round_games = 50000;  // rounds between the first and the last
  int middle_round_exact_max = 14;
  // The last round also learns from the previous round's exactly labelled
  // training positions (not the first round's, played by the untrained start).
  bool keep_exact = true;
  int games = 240000;     // self-play games for training
  int test_games = 3000;  // held-out games
  int random_plies_min = 4;
  int random_plies_max = 16;
  int play_depth = 4;  // self-play search depth
  std::string player;  // weight file of the self-play engine ("": a mobility and corner start)
  double noise = 1.0;  // discs, standard deviation on each root move
  int exact_max = 14;  // solve exactly at this many empties or fewer ...
  // ... but at most this share of the games per empties count, by empties.
  std::array<double, 61> exact_share{};
  int test_exact_cap = 300;      // held-out positions solved per empties count ...
  int test_exact_max = 24;       // ... up to this many empties,
  int test_exact_cap_deep = 20;  // fewer above 20 empties
  int label_depth = 5;           // search depth of the labels beyond the solver
  int search_cap = 300000;       // positions labelled by search per empties count
  int phase_width = 2;           // empties per phase
  int window = 2;              // a phase also learns from labelled positions this many empties away
  double ridge = 30.0;         // weight of the pull towards the previous phase
  double search_weight = 1.0;  // weight of a search label against an exact one
  int iterations = 150;        // conjugate gradient steps per phase
  double huber = 0;            // discs: a Huber loss beyond this error (0: least squares)
  int huber_passes = 2;        // reweighted solves of the Huber loss
  int measure_depth = 6;       // the search depth of the second error figure
  bool progress = true;        // a progress line on stderr
};

// The real run's sizes, or the quick run's (well under a minute).
Options default_options();
Options quick_options();

struct EmptiesFigures {
  int empties = 0;
  int positions = 0;             // held-out positions with a label
  int exact = 0;                 // of which solved exactly
  double static_mae = 0;         // evaluation against the label
  double exact_static_mae = -1;  // evaluation against the exact score (-1: none solved)
  double search_mae = -1;        // depth-`measure_depth` search against the exact score (-1: none)
  double zero_mae = 0;           // predicting 0, for scale
};

struct Report {
  std::vector<EmptiesFigures> by_empties;  // 0..60
  std::uint64_t train_positions = 0;
  std::uint64_t exact_labels = 0;
  std::uint64_t kept_exact = 0;  // exact labels kept from the round before
  std::uint64_t search_labels = 0;
  double seconds = 0;
};

// Runs the pipeline; `log` receives progress and summary lines.
eval::Weights train(const Options& options, Report& report,
                    const std::function<void(const std::string&)>& log);

// The error of `weights` on fresh self-play positions (games played by
// `weights` itself, or by the weight file `o.player`, from the seed
// `o.seed`): per empties count from `lo` to
// `hi`, `per_count` positions each (`per_count_deep` above 20 empties),
// solved exactly, against the evaluation and a depth-`depth` search. Also
// the search's nodes and evaluations per second.
struct Measurement {
  std::vector<EmptiesFigures> by_empties;  // lo..hi
  double nodes_per_second = 0;
  double evaluations_per_second = 0;
  double seconds = 0;
};
Measurement measure(const eval::Weights& weights, const Options& o, int lo, int hi, int per_count,
                    int per_count_deep, const std::function<void(const std::string&)>& log);
std::string measurement_table(const Measurement& m, int depth);

// The report as a Markdown table, the empties counts from `lo` to `hi`.
std::string report_table(const Report& report, int lo, int hi);

}  // namespace flankmind::train
