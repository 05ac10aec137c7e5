// The weight file: a round trip keeps every weight, and a missing,
// truncated or corrupted file is refused with an error that says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "eval/eval.h"

namespace {

using namespace flankmind::eval;

Weights sample_weights() {
  Weights w = zero_weights(5);
  std::mt19937_64 rng(1);
  for (auto& v : w.table) v = static_cast<std::int16_t>(rng());
  return w;
}

// The error message of loading `bytes`, or "" when they load.
std::string load_error(const std::string& bytes) {
  try {
    weights_from_bytes(bytes, "sample");
  } catch (const WeightFileError& e) {
    return e.what();
  }
  return "";
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  std::string le(4, '\0');
  for (int i = 0; i < 4; ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  bytes.replace(at, 4, le);
}

// Re-seal the checksum, so that a test reaches the check after it.
void reseal(std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 0x100000001b3ull;
  }
  for (int i = 0; i < 8; ++i)
    bytes[bytes.size() - 8 + i] = static_cast<char>((h >> (8 * i)) & 0xFF);
}

TEST(WeightFileTest, RoundTripKeepsEveryWeightAndThePhaseMap) {
  const Weights w = sample_weights();
  const std::string bytes = weights_to_bytes(w);
  EXPECT_EQ(bytes.size(), 8 + 4 * 4 + 4 * TABLE_COUNT + 64 + 2 * w.table.size() + 8);
  const Weights back = weights_from_bytes(bytes);
  EXPECT_EQ(back.phase_count, 5);
  EXPECT_EQ(back.phase_of_empties, w.phase_of_empties);
  EXPECT_EQ(back.table, w.table);

  const std::string path = ::testing::TempDir() + "/round_trip.weights";
  save_weights(w, path);
  EXPECT_EQ(load_weights(path).table, w.table);
  std::remove(path.c_str());
}

TEST(WeightFileTest, PhasesSpreadOverTheEmpties) {
  const Weights w = zero_weights(3);
  EXPECT_EQ(w.phase_of_empties[0], 0);
  EXPECT_EQ(w.phase_of_empties[60], 2);
  for (int e = 1; e <= 60; ++e) EXPECT_GE(w.phase_of_empties[e], w.phase_of_empties[e - 1]);
  EXPECT_THROW(zero_weights(0), std::invalid_argument);
  EXPECT_THROW(zero_weights(62), std::invalid_argument);
}

TEST(WeightFileTest, RefusesDamagedFilesWithTheReason) {
  const std::string good = weights_to_bytes(sample_weights());
  ASSERT_EQ(load_error(good), "");
  const std::size_t header = 8 + 4 * 4 + 4 * TABLE_COUNT;  // up to the phase map
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  std::vector<Case> cases{
      {"empty", "", "truncated in the magic"},
      {"half a magic", good.substr(0, 4), "truncated in the magic"},
      {"other file", "PK\x03\x04 not weights at all", "bad magic"},
      {"cut in the header", good.substr(0, 14), "truncated in the scale"},
      {"cut in the sizes", good.substr(0, header - 2), "truncated in the table sizes"},
      {"cut in the weights", good.substr(0, good.size() / 2), "truncated in the weights"},
      {"cut in the checksum", good.substr(0, good.size() - 3), "truncated in the checksum"},
      {"trailing bytes", good + "xx", "2 bytes after the checksum"},
  };
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  cases.push_back({"one bit flipped", flipped, "checksum mismatch"});
  std::string version = good;
  put_u32(version, 8, 2);
  cases.push_back({"later version", version, "version 2, this build reads version 1"});
  std::string scale = good;
  put_u32(scale, 12, 100);
  cases.push_back({"other scale", scale, "scale 100, expected 64"});
  std::string phases = good;
  put_u32(phases, 16, 0);
  cases.push_back({"no phases", phases, "phase count 0 out of range"});
  std::string tables = good;
  put_u32(tables, 20, TABLE_COUNT + 1);
  cases.push_back({"other layout", tables, "tables, expected"});
  std::string size = good;
  put_u32(size, 24, 243);
  cases.push_back({"other table size", size, "table 0 has 243 entries, expected 59049"});
  std::string map = good;
  map.replace(header + 60, 1, 1, '\x09');
  reseal(map);
  cases.push_back({"phase map past the phases", map, "empties 60 use phase 9 of 5"});
  std::string more_phases = good;
  put_u32(more_phases, 16, 6);
  cases.push_back({"more phases than weights", more_phases, "truncated in the weights"});

  for (const Case& c : cases) {
    const std::string error = load_error(c.bytes);
    EXPECT_NE(error.find("weight file sample: "), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
  }
}

TEST(WeightFileTest, MissingOrUnreadableFileNamesThePath) {
  const std::string missing = ::testing::TempDir() + "/no/such/file.weights";
  try {
    load_weights(missing);
    FAIL() << "loaded a missing file";
  } catch (const WeightFileError& e) {
    EXPECT_NE(std::string(e.what()).find(missing + ": cannot open"), std::string::npos) << e.what();
  }
  EXPECT_THROW(load_weights(::testing::TempDir()), WeightFileError);  // a folder
  EXPECT_THROW(save_weights(sample_weights(), missing), WeightFileError);
}

TEST(WeightFileTest, EveryTruncationIsRefused) {
  // Cuts at every field boundary and a spread of points inside the weights.
  const std::string good = weights_to_bytes(zero_weights(1));
  for (std::size_t cut = 0; cut < good.size(); cut += cut < 200 ? 1 : 997) {
    EXPECT_NE(load_error(good.substr(0, cut)), "") << cut;
  }
}

}  // namespace
