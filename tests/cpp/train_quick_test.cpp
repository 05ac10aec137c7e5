// The training pipeline's quick run: it learns (the held-out error falls
// well below that of guessing 0), it writes a loadable weight file, the
// weights depend on the seed and not on the thread count, and the last
// round learns from the round before's exact labels.
#include <gtest/gtest.h>

#include <string>

#include "eval/eval.h"
#include "train/trainer.h"

namespace {

using namespace flankmind;

TEST(TrainQuickTest, LearnsReproduciblyWhateverTheThreadCount) {
  train::Options o = train::quick_options();
  o.progress = false;
  o.threads = 4;
  const auto quiet = [](const std::string&) {};
  train::Report report;
  const eval::Weights w = train::train(o, report, quiet);

  // The exactly labelled counts: the fit must explain most of the score.
  int checked = 0;
  for (int e = 6; e <= o.exact_max; ++e) {
    const train::EmptiesFigures& f = report.by_empties[e];
    ASSERT_GT(f.exact, 0) << e;
    EXPECT_LT(f.static_mae, 0.6 * f.zero_mae) << "empties " << e;
    EXPECT_GE(f.search_mae, 0.0);
    EXPECT_LT(f.search_mae, f.zero_mae) << "empties " << e;
    ++checked;
  }
  EXPECT_GT(checked, 4);
  EXPECT_GT(report.exact_labels, 0u);
  EXPECT_GT(report.search_labels, 0u);

  // Held-out positions are solved beyond the labels too, and where every
  // one was solved both figures are the same error.
  for (int e = 1; e <= o.test_exact_max; ++e) {
    const train::EmptiesFigures& f = report.by_empties[e];
    ASSERT_GT(f.exact, 0) << "empties " << e;
    EXPECT_GE(f.exact_static_mae, 0.0) << "empties " << e;
    EXPECT_LT(f.exact_static_mae, f.zero_mae) << "empties " << e;
    if (f.exact == f.positions) {
      EXPECT_DOUBLE_EQ(f.exact_static_mae, f.static_mae) << "empties " << e;
    }
  }
  EXPECT_LT(report.by_empties[o.test_exact_max + 1].exact_static_mae, 0.0);

  const std::string bytes = eval::weights_to_bytes(w);
  EXPECT_EQ(eval::weights_from_bytes(bytes).table, w.table);

  o.threads = 2;
  train::Report again;
  EXPECT_EQ(eval::weights_to_bytes(train::train(o, again, quiet)), bytes);
}

// The last round learns from the round before's exact labels as well: they
// are in its training set, and they change what it learns.
TEST(TrainQuickTest, LastRoundKeepsTheExactLabelsOfTheRoundBefore) {
  train::Options o = train::quick_options();
  o.progress = false;
  o.threads = 4;
  ASSERT_GE(o.rounds, 3);
  ASSERT_TRUE(o.keep_exact);
  const auto quiet = [](const std::string&) {};
  train::Report kept, alone;
  const eval::Weights with = train::train(o, kept, quiet);
  o.keep_exact = false;
  const eval::Weights without = train::train(o, alone, quiet);

  EXPECT_EQ(alone.kept_exact, 0u);
  EXPECT_GT(kept.kept_exact, std::uint64_t(o.middle_round_games));
  EXPECT_EQ(kept.train_positions, alone.train_positions + kept.kept_exact);
  // The round's own solves are the same: kept positions do not take its caps.
  EXPECT_EQ(kept.exact_labels, alone.exact_labels);
  EXPECT_NE(eval::weights_to_bytes(with), eval::weights_to_bytes(without));
}

// The Huber loss reweights the rows that least squares fits worst: it must
// change the fit, keep it learning, and leave it independent of the threads.
TEST(TrainQuickTest, HuberLossChangesTheFitAndStillLearns) {
  train::Options o = train::quick_options();
  o.progress = false;
  o.threads = 4;
  o.rounds = 1;
  o.measure_depth = 0;
  const auto quiet = [](const std::string&) {};
  train::Report squares, huber, again;
  const std::string plain = eval::weights_to_bytes(train::train(o, squares, quiet));
  o.huber = 2.0;
  const std::string robust = eval::weights_to_bytes(train::train(o, huber, quiet));
  EXPECT_NE(robust, plain);
  for (int e = 6; e <= o.exact_max; ++e) {
    const train::EmptiesFigures& f = huber.by_empties[e];
    ASSERT_GT(f.exact, 0) << e;
    EXPECT_LT(f.static_mae, 0.6 * f.zero_mae) << "empties " << e;
    // Far from least squares would mean the reweighting lost the labels.
    EXPECT_LT(f.static_mae, squares.by_empties[e].static_mae + 1.0) << "empties " << e;
  }
  o.threads = 3;
  EXPECT_EQ(eval::weights_to_bytes(train::train(o, again, quiet)), robust);
}

}  // namespace
