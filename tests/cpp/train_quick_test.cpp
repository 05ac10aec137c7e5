// The training pipeline's quick run: it learns (the held-out error falls
// well below that of guessing 0), it writes a loadable weight file, and the
// weights depend on the seed and not on the thread count.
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

  const std::string bytes = eval::weights_to_bytes(w);
  EXPECT_EQ(eval::weights_from_bytes(bytes).table, w.table);

  o.threads = 2;
  train::Report again;
  EXPECT_EQ(eval::weights_to_bytes(train::train(o, again, quiet)), bytes);
}

}  // namespace
