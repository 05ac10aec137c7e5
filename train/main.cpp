// flankmind_train: the training pipeline of the pattern evaluation.
//
//   flankmind_train --out FILE [--quick] [--threads N] [--seed S] [--games N] ...
//
// Writes the weight file and prints the held-out figures per empties count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "train/trainer.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: flankmind_train --out FILE [--quick] [--threads N] [--seed S]\n"
               "         [--games N] [--test-games N] [--exact-max E] [--label-depth D]\n"
               "         [--search-cap N] [--play-depth D] [--iterations N] [--ridge X]\n"
               "         [--player WEIGHTS] [--noise DISCS] [--window K] [--huber DISCS]\n"
               "         [--rounds N] [--first-round-games N] [--middle-round-games N]\n"
               "         [--middle-round-exact-max E] [--keep-exact 0|1] [--search-weight X]\n"
               "         [--test-exact-max E] [--exact-scale X] [--phase-width W]\n"
               "         [--report FILE] [--quiet]\n"
               "       flankmind_train --measure WEIGHTS [--per-count N] [--per-count-deep N]\n"
               "         [--threads N] [--seed S] [--player WEIGHTS]\n"
               "--quick: a small run (well under a minute) for tests and CI.\n"
               "--measure: the error of WEIGHTS at 10 to 24 empties on fresh self-play\n"
               "positions (N each, N-deep above 20 empties), solved exactly; the games\n"
               "are played by WEIGHTS itself, or by the --player weights.\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace flankmind;
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  train::Options o = quick ? train::quick_options() : train::default_options();
  o.threads = int(std::max(1u, std::thread::hardware_concurrency() / 2));
  std::string out, report_path, measured;
  int per_count = 200, per_count_deep = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flankmind_train: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    const auto number = [&]() {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (*end || n < 0) {
        std::fprintf(stderr, "flankmind_train: %s wants a count, not %s\n", a.c_str(), v.c_str());
        std::exit(2);
      }
      return int(n);
    };
    if (a == "--quick") {
    } else if (a == "--out") {
      out = value();
    } else if (a == "--report") {
      report_path = value();
    } else if (a == "--threads") {
      o.threads = std::max(1, number());
    } else if (a == "--seed") {
      o.seed = std::uint64_t(number());
    } else if (a == "--games") {
      o.games = number();
    } else if (a == "--test-games") {
      o.test_games = number();
    } else if (a == "--exact-max") {
      o.exact_max = number();
    } else if (a == "--label-depth") {
      o.label_depth = number();
    } else if (a == "--search-cap") {
      o.search_cap = number();
    } else if (a == "--play-depth") {
      o.play_depth = number();
    } else if (a == "--iterations") {
      o.iterations = number();
    } else if (a == "--measure") {
      measured = value();
    } else if (a == "--per-count") {
      per_count = number();
    } else if (a == "--per-count-deep") {
      per_count_deep = number();
    } else if (a == "--rounds") {
      o.rounds = number();
    } else if (a == "--first-round-games") {
      o.first_round_games = number();
    } else if (a == "--middle-round-games") {
      o.middle_round_games = number();
    } else if (a == "--middle-round-exact-max") {
      o.middle_round_exact_max = number();
    } else if (a == "--keep-exact") {
      o.keep_exact = number() != 0;
    } else if (a == "--test-exact-max") {
      o.test_exact_max = number();
    } else if (a == "--search-weight") {
      o.search_weight = std::atof(value().c_str());
    } else if (a == "--exact-scale") {
      // Scales the solved shares above 14 empties (at most all of them).
      const double x = std::atof(value().c_str());
      for (int e = 15; e <= 60; ++e) o.exact_share[e] = std::min(1.0, o.exact_share[e] * x);
    } else if (a == "--phase-width") {
      o.phase_width = number();
    } else if (a == "--window") {
      o.window = number();
    } else if (a == "--player") {
      o.player = value();
    } else if (a == "--noise") {
      o.noise = std::atof(value().c_str());
    } else if (a == "--huber") {
      o.huber = std::atof(value().c_str());
    } else if (a == "--ridge") {
      o.ridge = std::atof(value().c_str());
    } else if (a == "--quiet") {
      o.progress = false;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "flankmind_train: unknown option %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (!measured.empty()) {
    // Fresh games: another seed than the training's unless one is given.
    if (o.seed == 1) o.seed = 20261218;
    try {
      const eval::Weights w = eval::load_weights(measured);
      const train::Measurement m =
          train::measure(w, o, 10, 24, per_count, per_count_deep,
                         [](const std::string& line) { std::cerr << line << std::endl; });
      std::cout << train::measurement_table(m, o.measure_depth);
      double s = 0, d = 0;
      int n = 0;
      for (const auto& f : m.by_empties) {
        if (f.empties < 14 || f.empties > 20) continue;
        s += f.static_mae * f.positions, d += f.search_mae * f.positions, n += f.positions;
      }
      std::printf("14-20 empties: static MAE %.2f, depth-%d MAE %.2f over %d positions\n",
                  n ? s / n : 0.0, o.measure_depth, n ? d / n : 0.0, n);
      std::printf("depth-%d searches: %.2f M nodes/s, %.2f M evaluations/s a thread; %.0f s\n",
                  o.measure_depth, m.nodes_per_second / 1e6, m.evaluations_per_second / 1e6,
                  m.seconds);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "flankmind_train: %s\n", e.what());
      return 1;
    }
  }
  if (out.empty()) {
    usage();
    return 2;
  }
  std::fprintf(stderr,
               "flankmind_train: seed %llu, %d threads, %d + %d games, exact to %d empties, "
               "labels by depth-%d searches beyond\n",
               static_cast<unsigned long long>(o.seed), o.threads, o.games, o.test_games,
               o.exact_max, o.label_depth);
  try {
    train::Report report;
    const eval::Weights w =
        train::train(o, report, [](const std::string& line) { std::cerr << line << std::endl; });
    eval::save_weights(w, out);
    const std::string table = train::report_table(report, 1, 60);
    std::cout << table;
    double s = 0, x = 0, d = 0;
    int n = 0, nx = 0, nd = 0;
    for (int e = 14; e <= 20; ++e) {
      const auto& f = report.by_empties[e];
      if (f.positions) s += f.static_mae * f.positions, n += f.positions;
      if (f.exact_static_mae >= 0) x += f.exact_static_mae * f.exact, nx += f.exact;
      if (f.search_mae >= 0) d += f.search_mae * f.exact, nd += f.exact;
    }
    std::printf("held-out, 14-20 empties: static MAE %.2f against the label over %d positions",
                n ? s / n : 0.0, n);
    if (nx) std::printf("; against the exact score over %d: static %.2f", nx, x / nx);
    if (nd) std::printf(", depth-%d %.2f", o.measure_depth, d / nd);
    std::printf(
        "\ntrained in %.0f s: %llu positions, %llu exact labels (%llu kept), "
        "%llu search labels\n",
        report.seconds, static_cast<unsigned long long>(report.train_positions),
        static_cast<unsigned long long>(report.exact_labels + report.kept_exact),
        static_cast<unsigned long long>(report.kept_exact),
        static_cast<unsigned long long>(report.search_labels));
    if (!report_path.empty()) std::ofstream(report_path) << table;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "flankmind_train: %s\n", e.what());
    return 1;
  }
  return 0;
}
