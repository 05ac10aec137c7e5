#include "train/trainer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "endgame/solver.h"
#include "eval/tying.h"
#include "game/bitboard.h"
#include "pvs/search.h"

namespace flankmind::train {

namespace {

using eval::Mask;
using Clock = std::chrono::steady_clock;

constexpr Mask START_OWN = 0x0000000810000000ull;  // Black, to move
constexpr Mask START_OPP = 0x0000001008000000ull;

Mask legal(Mask own, Mask opp) { return bits::legal_moves(own, opp, ~(own | opp)); }

// Labels need the score only; the solves are at most 24 empties.
const endgame::Options SOLVE_SCORE{.mode = endgame::Mode::best, .table_mb = 32};

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }
  // Box-Muller; written out so that the stream is the same everywhere.
  double gaussian() {
    const double u = 1.0 - uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs job(i, worker) for i in [0, n) on `threads` workers, handing out
// indices in order, while this thread reports progress every few seconds.
template <typename Job>
void parallel(int n, int threads, const std::string& what, bool progress,
              const std::function<void(const std::string&)>& log, Job job) {
  std::atomic<int> next{0}, done{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  const int workers = std::max(1, std::min(threads, n));
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      for (int i; (i = next.fetch_add(1)) < n;) {
        job(i, w);
        done.fetch_add(1);
      }
    });
  }
  auto last = Clock::now();
  while (done.load() < n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (progress && seconds_since(last) >= 5.0) {
      last = Clock::now();
      const int d = done.load();
      const double t = seconds_since(start);
      char line[200];
      std::snprintf(line, sizeof line, "  %s: %d/%d, %.0f s, about %.0f s left", what.c_str(), d, n,
                    t, d > 0 ? t * (n - d) / d : 0.0);
      log(line);
    }
  }
  for (std::thread& t : pool) t.join();
}

// A start for self-play: mobility and corners, the rest untrained.
eval::Weights bootstrap_weights() {
  eval::Weights w = eval::zero_weights(1);
  for (int m = 0; m < eval::EXTRA_SIZES[eval::MOBILITY]; ++m) {
    w.table[eval::extra_offset(eval::MOBILITY) + m] =
        static_cast<std::int16_t>(m * eval::SCALE / 2);
    w.table[eval::extra_offset(eval::OPPONENT_MOBILITY) + m] =
        static_cast<std::int16_t>(-m * eval::SCALE / 2);
  }
  // Corner 3x3: digit 0 is the corner, digit 4 its X-square.
  const int base = eval::TABLE_OFFSETS[eval::CORNER_3X3];
  for (int c = 0; c < eval::pow3(9); ++c) {
    const int corner = c % 3, x_square = (c / 81) % 3;
    int v = corner == 1 ? 6 : corner == 2 ? -6 : 0;
    if (corner == 0) v += x_square == 1 ? -3 : x_square == 2 ? 3 : 0;
    w.table[base + c] = static_cast<std::int16_t>(v * eval::SCALE);
  }
  eval::tie_weights(w);
  return w;
}

struct Position {
  Mask own, opp;
};

std::vector<Position> play_game(std::uint64_t seed, int index, const Options& o,
                                pvs::Engine& engine) {
  Rng rng{seed * 0x2545F4914F6CDD1Dull + std::uint64_t(index) * 0x9E3779B97F4A7C15ull};
  rng.next();
  const int random_plies =
      o.random_plies_min +
      int(rng.next() % std::uint64_t(o.random_plies_max - o.random_plies_min + 1));
  std::vector<Position> out;
  Mask own = START_OWN, opp = START_OPP;
  for (int ply = 0;;) {
    const Mask moves = legal(own, opp);
    if (!moves) {
      if (!legal(opp, own)) break;
      std::swap(own, opp);
      continue;
    }
    out.push_back({own, opp});
    int square = -1;
    if (ply < random_plies) {
      Mask m = moves;
      for (int pick = int(rng.next() % std::uint64_t(std::popcount(moves))); pick > 0; --pick)
        m &= m - 1;
      square = std::countr_zero(m);
    } else {
      const pvs::Result r = engine.think(own, opp, {.depth = o.play_depth, .rank_all = true});
      double best = -1e9;
      for (const pvs::MoveValue& mv : r.moves) {
        const double v = mv.value + o.noise * rng.gaussian();
        if (v > best) {
          best = v;
          square = mv.square;
        }
      }
    }
    const Mask f = bits::flips(square, own, opp);
    const Mask next = opp & ~f;
    opp = own | f | (Mask{1} << square);
    own = next;
    ++ply;
  }
  return out;
}

enum Label : std::uint8_t { NONE, EXACT, SEARCH };

struct Sample {
  Mask own, opp;
  float label = 0;
  std::uint8_t empties = 0;
  Label kind = NONE;
};

// Samples of one set (training or held-out), by empties count, in game order.
struct SampleSet {
  std::vector<Sample> samples;
  std::array<std::vector<int>, 61> by_empties;

  void add_games(const std::vector<std::vector<Position>>& games) {
    for (const auto& game : games) {
      for (const Position& p : game) {
        const int e = 64 - std::popcount(p.own | p.opp);
        by_empties[e].push_back(int(samples.size()));
        samples.push_back({p.own, p.opp, 0.0f, std::uint8_t(e), NONE});
      }
    }
  }
  void add_samples(const std::vector<Sample>& kept) {
    for (const Sample& s : kept) {
      by_empties[s.empties].push_back(int(samples.size()));
      samples.push_back(s);
    }
  }
};

// --- Fitting --------------------------------------------------------------------

// Fixed chunks of rows, so that every sum is reduced in the same order
// whatever the thread count.
constexpr int CHUNKS = 16;

struct Problem {
  int rows = 0, cols = 0;
  std::vector<std::uint32_t> index;  // rows x FEATURE_COUNT column ids
  std::vector<double> target;        // the label less the prior's value, scaled
  std::vector<double> scale;         // square root of each row's weight
};

template <typename Job>
void for_chunks(int threads, Job job) {
  std::vector<std::thread> pool;
  std::atomic<int> next{0};
  for (int w = 0; w < std::min(threads, CHUNKS); ++w) {
    pool.emplace_back([&] {
      for (int c; (c = next.fetch_add(1)) < CHUNKS;) job(c);
    });
  }
  for (std::thread& t : pool) t.join();
}

// Ridge least squares min |X d - b|^2 + ridge |d|^2 by conjugate gradients
// on the stacked system (CGLS).
// `residual` receives the final gradient's norm relative to the first one.
std::vector<double> solve_ridge(const Problem& p, double ridge, int iterations, int threads,
                                double& residual) {
  const int n = p.rows, m = p.cols, F = eval::FEATURE_COUNT;
  const double root = std::sqrt(ridge);
  const auto lo = [&](int c) { return int(std::int64_t(n) * c / CHUNKS); };
  std::vector<double> x(m, 0.0), r1(p.target), r2(m, 0.0), s(m), q1(n), pdir(m);
  std::vector<std::vector<double>> partial(CHUNKS, std::vector<double>(m));

  const auto xt = [&](std::vector<double>& out) {  // out = X^T r1 + root r2
    for_chunks(threads, [&](int c) {
      std::vector<double>& acc = partial[c];
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int i = lo(c); i < lo(c + 1); ++i) {
        const std::uint32_t* idx = &p.index[std::size_t(i) * F];
        const double v = p.scale[i] * r1[i];
        for (int k = 0; k < F; ++k) acc[idx[k]] += v;
      }
    });
    for (int j = 0; j < m; ++j) {
      double v = root * r2[j];
      for (int c = 0; c < CHUNKS; ++c) v += partial[c][j];
      out[j] = v;
    }
  };
  const auto dot = [](const std::vector<double>& a) {
    double v = 0;
    for (const double e : a) v += e * e;
    return v;
  };

  xt(s);
  pdir = s;
  double gamma = dot(s);
  const double gamma0 = gamma;
  for (int it = 0; it < iterations && gamma > 1e-12; ++it) {
    for_chunks(threads, [&](int c) {
      for (int i = lo(c); i < lo(c + 1); ++i) {
        const std::uint32_t* idx = &p.index[std::size_t(i) * F];
        double v = 0;
        for (int k = 0; k < F; ++k) v += pdir[idx[k]];
        q1[i] = p.scale[i] * v;
      }
    });
    const double qq = dot(q1) + ridge * dot(pdir);
    const double alpha = gamma / qq;
    for (int j = 0; j < m; ++j) {
      x[j] += alpha * pdir[j];
      r2[j] -= alpha * root * pdir[j];
    }
    for (int i = 0; i < n; ++i) r1[i] -= alpha * q1[i];
    xt(s);
    const double next = dot(s);
    const double beta = next / gamma;
    gamma = next;
    for (int j = 0; j < m; ++j) pdir[j] = s[j] + beta * pdir[j];
  }
  residual = gamma0 > 0 ? std::sqrt(gamma / gamma0) : 0.0;
  return x;
}

// Fits one phase table from its labelled samples, starting from (and pulled
// towards) `prior`, a tied phase table.
std::vector<std::int16_t> fit_phase(const std::vector<const Sample*>& rows,
                                    const std::int16_t* prior,
                                    const std::vector<std::uint32_t>& tie, const Options& o,
                                    double& residual) {
  const int F = eval::FEATURE_COUNT;
  std::vector<std::int32_t> column(eval::TABLE_SIZE, -1);
  std::vector<std::uint32_t> used;  // column -> canonical table index
  Problem p;
  p.rows = int(rows.size());
  p.index.resize(std::size_t(p.rows) * F);
  p.target.resize(p.rows);
  p.scale.resize(p.rows);
  std::uint32_t features[eval::FEATURE_COUNT];
  for (int i = 0; i < p.rows; ++i) {
    eval::feature_indices(rows[i]->own, rows[i]->opp, features);
    double prior_value = 0;
    for (int k = 0; k < F; ++k) {
      const std::uint32_t t = tie[features[k]];
      if (column[t] < 0) {
        column[t] = int(used.size());
        used.push_back(t);
      }
      p.index[std::size_t(i) * F + k] = std::uint32_t(column[t]);
      prior_value += prior[t];
    }
    p.target[i] = rows[i]->label - prior_value / eval::SCALE;
    p.scale[i] = rows[i]->kind == SEARCH ? std::sqrt(o.search_weight) : 1.0;
    p.target[i] *= p.scale[i];
  }
  p.cols = int(used.size());
  std::vector<std::int16_t> table(prior, prior + eval::TABLE_SIZE);
  residual = 0;
  if (p.rows == 0) return table;
  std::vector<double> delta = solve_ridge(p, o.ridge, o.iterations, o.threads, residual);
  // Huber loss by reweighted least squares: a row whose error exceeds the
  // threshold counts as if it were that far, which brings the fit nearer the
  // median, what the absolute error measures.
  if (o.huber > 0) {
    std::vector<double> base(p.rows), weight(p.rows);
    for (int i = 0; i < p.rows; ++i) {
      base[i] = p.target[i] / p.scale[i];
      weight[i] = p.scale[i] * p.scale[i];
    }
    std::vector<double> factor(p.rows);
    for (int pass = 0; pass < o.huber_passes; ++pass) {
      // The factors keep the rows' total weight, so that the ridge pulls as
      // hard as under least squares.
      double before = 0, after = 0;
      for (int i = 0; i < p.rows; ++i) {
        const std::uint32_t* idx = &p.index[std::size_t(i) * F];
        double v = 0;
        for (int k = 0; k < F; ++k) v += delta[idx[k]];
        const double err = std::abs(base[i] - v);
        factor[i] = err > o.huber ? o.huber / err : 1.0;
        before += weight[i];
        after += weight[i] * factor[i];
      }
      for (int i = 0; i < p.rows; ++i) {
        p.scale[i] = std::sqrt(weight[i] * factor[i] * (before / after));
        p.target[i] = base[i] * p.scale[i];
      }
      delta = solve_ridge(p, o.ridge, o.iterations, o.threads, residual);
    }
  }
  for (int j = 0; j < p.cols; ++j) {
    const double w = prior[used[j]] + delta[j] * eval::SCALE;
    table[used[j]] = static_cast<std::int16_t>(std::clamp(std::lround(w), -32767L, 32767L));
  }
  for (int i = 0; i < eval::TABLE_SIZE; ++i) table[i] = table[tie[i]];
  return table;
}

}  // namespace

Options default_options() {
  Options o;
  // The shares beyond 14 empties serve --exact-max above 14: at equal games
  // they did not lower the error against the exact score at 14 to 20
  // empties, for four times the solver's time; more games did.
  for (int e = 0; e <= 60; ++e) {
    o.exact_share[e] = e <= 14   ? 1.0
                       : e == 15 ? 0.8
                       : e == 16 ? 0.6
                       : e == 17 ? 0.4
                       : e == 18 ? 0.25
                       : e == 19 ? 0.1
                                 : 0.04;
  }
  return o;
}

Options quick_options() {
  Options o = default_options();
  o.first_round_games = 300;
  o.first_round_exact_max = 10;
  o.first_round_play_depth = 1;
  o.games = 600;
  o.test_games = 100;
  o.exact_max = 12;
  o.test_exact_cap = 100;
  o.test_exact_max = 14;
  o.middle_round_games = 300;
  o.middle_round_exact_max = 10;
  o.play_depth = 2;
  o.label_depth = 2;
  o.search_cap = 600;
  o.iterations = 40;
  o.measure_depth = 4;
  return o;
}

namespace {

// One round: `kept` are exactly labelled positions of an earlier round to
// learn from as well; the round's own exactly labelled training positions go
// to `exact_out` if given.
eval::Weights train_round(const Options& o, const eval::Weights& player, Report& report,
                          const std::function<void(const std::string&)>& log,
                          const std::vector<Sample>& kept, std::vector<Sample>* exact_out) {
  const auto start = Clock::now();
  char line[300];
  report = Report{};

  // 1. Self-play.
  std::vector<std::unique_ptr<pvs::Engine>> engines;
  for (int t = 0; t < o.threads; ++t) engines.push_back(std::make_unique<pvs::Engine>(player, 14));
  std::vector<std::vector<Position>> games(std::size_t(o.games + o.test_games));
  parallel(int(games.size()), o.threads, "self-play games", o.progress, log,
           [&](int i, int w) { games[i] = play_game(o.seed, i, o, *engines[w]); });
  SampleSet train_set, test_set;
  train_set.add_games({games.begin(), games.begin() + o.games});
  test_set.add_games({games.begin() + o.games, games.end()});
  games.clear();
  std::snprintf(line, sizeof line, "self-play: %d + %d games, %zu + %zu positions, %.0f s", o.games,
                o.test_games, train_set.samples.size(), test_set.samples.size(),
                seconds_since(start));
  log(line);
  // After the round's own positions, so that the caps below take those first.
  train_set.add_samples(kept);
  report.train_positions = train_set.samples.size();
  report.kept_exact = kept.size();

  // 2. Exact labels, the longest solves first.
  // The held-out positions are solved a few empties further, for the
  // evaluation's error against the exact score beyond the labels.
  std::vector<Sample*> to_solve;
  for (int e = std::min(std::max(o.exact_max, o.test_exact_max), 60); e >= 0; --e) {
    if (e <= o.exact_max) {
      const std::size_t cap = std::size_t(std::ceil(o.exact_share[e] * o.games));
      std::size_t taken = 0;
      for (const int k : train_set.by_empties[e]) {
        if (taken >= cap) break;
        if (train_set.samples[k].kind != NONE) continue;  // kept from an earlier round
        to_solve.push_back(&train_set.samples[k]);
        ++taken;
      }
    }
    if (e > o.test_exact_max) continue;
    const int test_cap = e <= 20 ? o.test_exact_cap : o.test_exact_cap_deep;
    const auto& te = test_set.by_empties[e];
    for (std::size_t k = 0; k < std::min<std::size_t>(test_cap, te.size()); ++k) {
      to_solve.push_back(&test_set.samples[te[k]]);
    }
  }
  {
    std::vector<std::unique_ptr<endgame::Solver>> solvers;
    for (int t = 0; t < o.threads; ++t) solvers.push_back(std::make_unique<endgame::Solver>());
    const auto t0 = Clock::now();
    parallel(int(to_solve.size()), o.threads, "exact labels", o.progress, log, [&](int i, int w) {
      Sample& s = *to_solve[i];
      s.label = float(solvers[w]->solve(s.own, s.opp, SOLVE_SCORE).score);
      s.kind = EXACT;
    });
    std::snprintf(line, sizeof line, "exact labels: %zu positions, %.0f s", to_solve.size(),
                  seconds_since(t0));
    log(line);
  }
  for (const Sample* s : to_solve)
    report.exact_labels +=
        s >= train_set.samples.data() && s < train_set.samples.data() + train_set.samples.size();
  if (exact_out) {
    exact_out->clear();
    for (const Sample& s : train_set.samples) {
      if (s.kind == EXACT) exact_out->push_back(s);
    }
  }

  // 3. Phase by phase from the end of the game.
  const int phases = (60 + o.phase_width) / o.phase_width;
  eval::Weights w = eval::zero_weights(phases);
  for (int e = 0; e <= 60; ++e) w.phase_of_empties[e] = std::uint8_t(e / o.phase_width);
  const std::vector<std::uint32_t> tie = eval::tied_index();
  engines.clear();
  for (int t = 0; t < o.threads; ++t) engines.push_back(std::make_unique<pvs::Engine>(w, 16));
  report.by_empties.assign(61, EmptiesFigures{});

  for (int phase = 0; phase < phases; ++phase) {
    const int lo = phase * o.phase_width, hi = std::min(60, lo + o.phase_width - 1);
    std::int16_t* table = w.table.data() + std::size_t(phase) * eval::TABLE_SIZE;
    if (phase > 0) std::copy(table - eval::TABLE_SIZE, table, table);  // order the label searches

    // Labels by search for what the solver did not reach: its leaves lie in
    // the phases fitted already.
    std::vector<Sample*> to_search;
    for (int e = lo; e <= hi; ++e) {
      if (e <= o.label_depth) continue;
      for (SampleSet* set : {&train_set, &test_set}) {
        int taken = 0;
        for (const int k : set->by_empties[e]) {
          Sample& s = set->samples[k];
          if (s.kind != NONE) continue;
          if (set == &train_set && taken++ >= o.search_cap) break;
          to_search.push_back(&s);
        }
      }
    }
    parallel(int(to_search.size()), o.threads,
             "search labels, empties " + std::to_string(lo) + "-" + std::to_string(hi), o.progress,
             log, [&](int i, int t) {
               Sample& s = *to_search[i];
               s.label = float(engines[t]->think(s.own, s.opp, {.depth = o.label_depth}).value);
               s.kind = SEARCH;
             });
    for (const Sample* s : to_search) {
      report.search_labels +=
          s >= train_set.samples.data() && s < train_set.samples.data() + train_set.samples.size();
    }

    std::vector<const Sample*> rows;
    for (int e = std::max(0, lo - o.window); e <= std::min(60, hi + o.window); ++e) {
      for (const int k : train_set.by_empties[e]) {
        if (train_set.samples[k].kind != NONE) rows.push_back(&train_set.samples[k]);
      }
    }
    const std::vector<std::int16_t> prior(table, table + eval::TABLE_SIZE);
    double residual = 0;
    const std::vector<std::int16_t> fitted = fit_phase(rows, prior.data(), tie, o, residual);
    std::copy(fitted.begin(), fitted.end(), table);

    for (int e = lo; e <= hi; ++e) {
      EmptiesFigures& f = report.by_empties[e];
      f.empties = e;
      double err = 0, zero = 0, exact_err = 0;
      for (const int k : test_set.by_empties[e]) {
        const Sample& s = test_set.samples[k];
        if (s.kind == NONE) continue;
        ++f.positions;
        const double d =
            std::abs(eval::evaluate_scaled(w, s.own, s.opp) / double(eval::SCALE) - s.label);
        err += d;
        zero += std::abs(s.label);
        if (s.kind == EXACT) ++f.exact, exact_err += d;
      }
      if (f.positions) {
        f.static_mae = err / f.positions;
        f.zero_mae = zero / f.positions;
      }
      if (f.exact) f.exact_static_mae = exact_err / f.exact;
    }
    // The error on the training positions at `lo`: far below the held-out
    // one means over-fitting, close to it a model or fit too weak. (Below
    // the solver's reach the training labels are exact but most held-out
    // ones are searches: compare with the solved held-out positions.)
    double train_err = 0;
    int train_count = 0;
    for (const int k : train_set.by_empties[lo]) {
      const Sample& s = train_set.samples[k];
      if (s.kind == NONE) continue;
      train_err += std::abs(eval::evaluate_scaled(w, s.own, s.opp) / double(eval::SCALE) - s.label);
      ++train_count;
    }
    char solved[48] = "";
    if (report.by_empties[lo].exact_static_mae >= 0) {
      std::snprintf(solved, sizeof solved, " (%.2f on the solved ones)",
                    report.by_empties[lo].exact_static_mae);
    }
    std::snprintf(line, sizeof line,
                  "phase %d (empties %d-%d): %zu training positions, held-out error %.2f discs%s, "
                  "training error %.2f, gradient %.1e, %.0f s",
                  phase, lo, hi, rows.size(), report.by_empties[lo].static_mae, solved,
                  train_count ? train_err / train_count : 0.0, residual, seconds_since(start));
    log(line);
  }

  // 4. The search's error against the exact scores.
  std::vector<const Sample*> measured;
  for (int e = 0; e <= 60 && o.measure_depth > 0; ++e) {
    for (const int k : test_set.by_empties[e]) {
      if (test_set.samples[k].kind == EXACT) measured.push_back(&test_set.samples[k]);
    }
  }
  std::vector<int> searched(measured.size());
  parallel(
      int(measured.size()), o.threads, "depth-" + std::to_string(o.measure_depth) + " searches",
      o.progress, log, [&](int i, int t) {
        searched[i] =
            engines[t]->think(measured[i]->own, measured[i]->opp, {.depth = o.measure_depth}).value;
      });
  std::array<double, 61> err{};
  std::array<int, 61> count{};
  for (std::size_t i = 0; i < measured.size(); ++i) {
    err[measured[i]->empties] += std::abs(searched[i] - measured[i]->label);
    ++count[measured[i]->empties];
  }
  for (int e = 0; e <= 60; ++e) {
    if (count[e]) report.by_empties[e].search_mae = err[e] / count[e];
  }
  report.seconds = seconds_since(start);
  return w;
}

}  // namespace

eval::Weights train(const Options& o, Report& report,
                    const std::function<void(const std::string&)>& log) {
  if (o.phase_width < 1 || o.phase_width > o.label_depth) {
    throw std::invalid_argument("the phase width must be 1 to the label depth");
  }
  if (o.rounds < 1 || o.rounds > 9) throw std::invalid_argument("rounds must be 1 to 9");
  const auto start = Clock::now();
  eval::Weights player = o.player.empty() ? bootstrap_weights() : eval::load_weights(o.player);
  std::vector<Sample> exact, none;
  for (int r = 1; r < o.rounds; ++r) {
    // Smaller rounds give the self-play engine of the next; only their
    // weights (and the last one's exact labels) are used.
    Options round = o;
    round.test_games = std::max(1, o.test_games / 4);
    round.measure_depth = 0;
    if (r == 1) {
      round.games = o.first_round_games;
      round.exact_max = std::min(o.exact_max, o.first_round_exact_max);
      round.play_depth = o.first_round_play_depth;
      round.noise = o.first_round_noise;
      round.seed = o.seed + 1000003;
    } else {
      round.games = o.middle_round_games;
      round.exact_max = std::min(o.exact_max, o.middle_round_exact_max);
      round.seed = o.seed + 1000003 * std::uint64_t(r);
    }
    round.test_exact_max = round.exact_max;
    log("round " + std::to_string(r) + " of " + std::to_string(o.rounds) +
        ": the self-play engine of the next");
    const bool keep = o.keep_exact && r > 1 && r == o.rounds - 1;
    player = train_round(round, player, report, log, none, keep ? &exact : nullptr);
  }
  if (o.rounds > 1) log("round " + std::to_string(o.rounds) + " of " + std::to_string(o.rounds));
  eval::Weights w = train_round(o, player, report, log, exact, nullptr);
  report.seconds = seconds_since(start);
  return w;
}

Measurement measure(const eval::Weights& weights, const Options& o, int lo, int hi, int per_count,
                    int per_count_deep, const std::function<void(const std::string&)>& log) {
  const auto start = Clock::now();
  SampleSet set;
  std::vector<std::unique_ptr<pvs::Engine>> engines;
  {
    // The games of another player give the same positions to every measured weights.
    const eval::Weights player = o.player.empty() ? weights : eval::load_weights(o.player);
    for (int t = 0; t < o.threads; ++t)
      engines.push_back(std::make_unique<pvs::Engine>(player, 16));
    std::vector<std::vector<Position>> games(std::size_t(std::max(per_count, per_count_deep)));
    parallel(int(games.size()), o.threads, "self-play games", o.progress, log,
             [&](int i, int w) { games[i] = play_game(o.seed, i, o, *engines[w]); });
    set.add_games(games);
  }
  engines.clear();
  for (int t = 0; t < o.threads; ++t) engines.push_back(std::make_unique<pvs::Engine>(weights, 16));
  std::vector<Sample*> jobs;
  for (int e = hi; e >= lo; --e) {
    const std::size_t cap = std::size_t(e > 20 ? per_count_deep : per_count);
    const auto& list = set.by_empties[e];
    for (std::size_t k = 0; k < std::min(cap, list.size()); ++k)
      jobs.push_back(&set.samples[list[k]]);
  }
  std::vector<std::unique_ptr<endgame::Solver>> solvers;
  for (int t = 0; t < o.threads; ++t) solvers.push_back(std::make_unique<endgame::Solver>());
  std::vector<int> searched(jobs.size());
  std::vector<double> search_seconds(o.threads, 0.0);
  std::vector<std::uint64_t> nodes(o.threads, 0), evaluations(o.threads, 0);
  parallel(int(jobs.size()), o.threads, "exact scores and searches", o.progress, log,
           [&](int i, int t) {
             Sample& s = *jobs[i];
             s.label = float(solvers[t]->solve(s.own, s.opp, SOLVE_SCORE).score);
             s.kind = EXACT;
             const pvs::Result r = engines[t]->think(s.own, s.opp, {.depth = o.measure_depth});
             searched[i] = r.value;
             search_seconds[t] += r.seconds;
             nodes[t] += r.nodes;
             evaluations[t] += r.evaluations;
           });
  Measurement m;
  for (int e = lo; e <= hi; ++e) {
    EmptiesFigures f;
    f.empties = e;
    double err = 0, deep = 0, zero = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i]->empties != e) continue;
      ++f.positions;
      ++f.exact;
      err += std::abs(eval::evaluate_scaled(weights, jobs[i]->own, jobs[i]->opp) /
                          double(eval::SCALE) -
                      jobs[i]->label);
      deep += std::abs(searched[i] - jobs[i]->label);
      zero += std::abs(jobs[i]->label);
    }
    if (f.positions) {
      f.static_mae = err / f.positions;
      f.search_mae = deep / f.positions;
      f.zero_mae = zero / f.positions;
    }
    m.by_empties.push_back(f);
  }
  double secs = 0;
  std::uint64_t n = 0, ev = 0;
  for (int t = 0; t < o.threads; ++t)
    secs += search_seconds[t], n += nodes[t], ev += evaluations[t];
  if (secs > 0) {
    m.nodes_per_second = double(n) / secs;
    m.evaluations_per_second = double(ev) / secs;
  }
  m.seconds = seconds_since(start);
  return m;
}

std::string measurement_table(const Measurement& m, int depth) {
  std::string out = "| empties | positions | static MAE | depth-" + std::to_string(depth) +
                    " MAE | MAE of 0 |\n|---|---|---|---|---|\n";
  char line[200];
  for (const EmptiesFigures& f : m.by_empties) {
    std::snprintf(line, sizeof line, "| %d | %d | %.2f | %.2f | %.2f |\n", f.empties, f.positions,
                  f.static_mae, f.search_mae, f.zero_mae);
    out += line;
  }
  return out;
}

std::string report_table(const Report& report, int lo, int hi) {
  std::string out =
      "| empties | held-out positions | solved | static MAE (label) | static MAE (exact) | "
      "search MAE (exact) | MAE of 0 |\n"
      "|---|---|---|---|---|---|---|\n";
  char line[200];
  for (int e = lo; e <= hi && e < int(report.by_empties.size()); ++e) {
    const EmptiesFigures& f = report.by_empties[e];
    char exact[32] = "-", search[32] = "-";
    if (f.exact_static_mae >= 0) std::snprintf(exact, sizeof exact, "%.2f", f.exact_static_mae);
    if (f.search_mae >= 0) std::snprintf(search, sizeof search, "%.2f", f.search_mae);
    std::snprintf(line, sizeof line, "| %d | %d | %d | %.2f | %s | %s | %.2f |\n", e, f.positions,
                  f.exact, f.static_mae, exact, search, f.zero_mae);
    out += line;
  }
  return out;
}

}  // namespace flankmind::train
