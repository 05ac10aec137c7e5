#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "eval/eval.h"
#include "eval/tying.h"

namespace flankmind::eval {

namespace {

constexpr char MAGIC[8] = {'F', 'M', 'K', 'E', 'V', 'A', 'L', '\n'};
constexpr std::uint32_t VERSION = 1;
constexpr std::size_t PHASE_MAP_BYTES = 64;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

class Reader {
 public:
  Reader(std::string_view bytes, const std::string& name) : bytes_(bytes), name_(name) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw WeightFileError("weight file " + name_ + ": " + what);
  }
  std::string_view take(std::size_t n, const char* what) {
    if (bytes_.size() - at_ < n) {
      fail(std::string("truncated in ") + what + " (" + std::to_string(bytes_.size()) + " bytes)");
    }
    const std::string_view s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::uint64_t number(std::size_t n, const char* what) {
    const std::string_view s = take(n, what);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
    return v;
  }
  std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  const std::string& name_;
  std::size_t at_ = 0;
};

void put(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Weights zero_weights(int phase_count) {
  if (phase_count < 1 || phase_count > MAX_EMPTIES + 1) {
    throw std::invalid_argument("phase count must be 1 to 61");
  }
  Weights w;
  w.phase_count = phase_count;
  for (int e = 0; e <= MAX_EMPTIES; ++e) {
    w.phase_of_empties[e] = static_cast<std::uint8_t>(e * phase_count / (MAX_EMPTIES + 1));
  }
  w.table.assign(std::size_t(phase_count) * TABLE_SIZE, 0);
  return w;
}

Weights weights_from_bytes(std::string_view bytes, const std::string& name) {
  Reader in(bytes, name);
  if (in.take(sizeof MAGIC, "the magic") != std::string_view(MAGIC, sizeof MAGIC)) {
    in.fail("not a Flankmind weight file (bad magic)");
  }
  const std::uint64_t version = in.number(4, "the version");
  if (version != VERSION) {
    in.fail("version " + std::to_string(version) + ", this build reads version " +
            std::to_string(VERSION));
  }
  const std::uint64_t scale = in.number(4, "the scale");
  if (scale != SCALE)
    in.fail("scale " + std::to_string(scale) + ", expected " + std::to_string(SCALE));
  const std::uint64_t phases = in.number(4, "the phase count");
  if (phases < 1 || phases > MAX_EMPTIES + 1) {
    in.fail("phase count " + std::to_string(phases) + " out of range 1 to 61");
  }
  const std::uint64_t tables = in.number(4, "the table count");
  if (tables != TABLE_COUNT) {
    in.fail(std::to_string(tables) + " tables, expected " + std::to_string(TABLE_COUNT));
  }
  for (int t = 0; t < TABLE_COUNT; ++t) {
    const std::uint64_t size = in.number(4, "the table sizes");
    if (size != std::uint64_t(TABLE_SIZES[t])) {
      in.fail("table " + std::to_string(t) + " has " + std::to_string(size) +
              " entries, expected " + std::to_string(TABLE_SIZES[t]));
    }
  }
  Weights w;
  w.phase_count = static_cast<int>(phases);
  const std::string_view map = in.take(PHASE_MAP_BYTES, "the phase map");
  for (int e = 0; e <= MAX_EMPTIES; ++e) {
    w.phase_of_empties[e] = static_cast<std::uint8_t>(map[e]);
    if (w.phase_of_empties[e] >= phases) {
      in.fail("empties " + std::to_string(e) + " use phase " +
              std::to_string(w.phase_of_empties[e]) + " of " + std::to_string(phases));
    }
  }
  const std::size_t count = std::size_t(phases) * TABLE_SIZE;
  const std::string_view data = in.take(2 * count, "the weights");
  const std::size_t checked = in.at();
  const std::uint64_t checksum = in.number(8, "the checksum");
  if (in.at() != bytes.size()) {
    in.fail(std::to_string(bytes.size() - in.at()) + " bytes after the checksum");
  }
  if (checksum != fnv1a(bytes.substr(0, checked))) in.fail("checksum mismatch (corrupted)");
  w.table.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto lo = static_cast<unsigned char>(data[2 * i]);
    const auto hi = static_cast<unsigned char>(data[2 * i + 1]);
    w.table[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return w;
}

std::string weights_to_bytes(const Weights& w) {
  if (w.table.size() != std::size_t(w.phase_count) * TABLE_SIZE) {
    throw std::invalid_argument("weights: table size does not match the phase count");
  }
  std::string out(MAGIC, sizeof MAGIC);
  put(out, VERSION, 4);
  put(out, SCALE, 4);
  put(out, std::uint64_t(w.phase_count), 4);
  put(out, TABLE_COUNT, 4);
  for (const int size : TABLE_SIZES) put(out, std::uint64_t(size), 4);
  for (std::size_t e = 0; e < PHASE_MAP_BYTES; ++e) {
    out.push_back(e <= MAX_EMPTIES ? static_cast<char>(w.phase_of_empties[e]) : '\0');
  }
  out.reserve(out.size() + 2 * w.table.size() + 8);
  for (const std::int16_t v : w.table) put(out, static_cast<std::uint16_t>(v), 2);
  put(out, fnv1a(out), 8);
  return out;
}

Weights load_weights(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw WeightFileError("weight file " + path + ": cannot open (" + std::strerror(errno) + ")");
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) throw WeightFileError("weight file " + path + ": read error");
  return weights_from_bytes(bytes.str(), path);
}

void save_weights(const Weights& w, const std::string& path) {
  const std::string bytes = weights_to_bytes(w);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) throw WeightFileError("weight file " + path + ": cannot write");
}

// --- Tying ----------------------------------------------------------------------

std::vector<std::uint32_t> tied_index() {
  std::vector<std::uint32_t> tie(TABLE_SIZE);
  for (std::size_t i = 0; i < tie.size(); ++i) tie[i] = static_cast<std::uint32_t>(i);
  for (int f = 0; f < FAMILY_COUNT; ++f) {
    const PatternShape& s = SHAPES[f];
    const Mask base = shape_mask(s);
    // perm[j] = the base digit that digit j is read from on the transformed board.
    std::vector<std::array<int, MAX_PATTERN_SQUARES>> perms;
    for (int k = 1; k < 8; ++k) {
      if (squares_read(k, base) != base) continue;
      std::array<int, MAX_PATTERN_SQUARES> perm{};
      for (int j = 0; j < s.size; ++j) {
        for (int i = 0; i < s.size; ++i) {
          if (symmetry(k, Mask{1} << s.squares[i]) == Mask{1} << s.squares[j]) perm[j] = i;
        }
      }
      perms.push_back(perm);
    }
    const int n = pow3(s.size);
    std::array<int, MAX_PATTERN_SQUARES> digit{};
    for (int c = 0; c < n; ++c) {
      for (int j = 0, v = c; j < s.size; ++j, v /= 3) digit[j] = v % 3;
      int best = c;
      for (const auto& perm : perms) {
        int v = 0;
        for (int j = s.size - 1; j >= 0; --j) v = 3 * v + digit[perm[j]];
        best = std::min(best, v);
      }
      tie[TABLE_OFFSETS[f] + c] = static_cast<std::uint32_t>(TABLE_OFFSETS[f] + best);
    }
  }
  return tie;
}

void tie_weights(Weights& w) {
  const std::vector<std::uint32_t> tie = tied_index();
  for (int p = 0; p < w.phase_count; ++p) {
    std::int16_t* t = w.table.data() + std::size_t(p) * TABLE_SIZE;
    for (std::size_t i = 0; i < tie.size(); ++i) t[i] = t[tie[i]];
  }
}

}  // namespace flankmind::eval
