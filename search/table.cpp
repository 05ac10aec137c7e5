#include "search/table.h"

#include <memory>
#include <unordered_map>
#include <utility>

namespace flankmind {

namespace {

// Open addressing with Robin Hood linear probing over 24-byte slots. Best
// moves are stored inline as square indices; longer lists (and squares off
// the board, which only a direct caller of store_entry can hand in) go to a
// side map. On the depth-9 bench the table takes 29 to 38 bytes per entry
// against about 75 for std::unordered_map with a heap list per entry.
constexpr int INLINE_MOVES = 3;
constexpr std::uint8_t SPILLED = 7;  // move count field: the list is in the side map

struct Slot {
  PositionHash key;
  double value;
  std::int32_t depth;
  // Bits 0-1: the flag (0 marks an empty slot, so every hash, 0 included,
  // is an ordinary key); bits 2-4: the move count, or SPILLED.
  std::uint8_t tag;
  std::uint8_t moves[INLINE_MOVES];  // row * 8 + col
};
static_assert(sizeof(Slot) == 24);

constexpr std::uint8_t flag_code(BoundFlag flag) {
  return flag == BoundFlag::Exact ? 1 : flag == BoundFlag::Lower ? 2 : 3;
}
constexpr BoundFlag flag_of(const Slot& slot) {
  const int code = slot.tag & 3;
  return code == 1 ? BoundFlag::Exact : code == 2 ? BoundFlag::Lower : BoundFlag::Upper;
}
constexpr int move_count(const Slot& slot) { return slot.tag >> 2; }

// Upper is tested first, so a closed window never stores Exact.
constexpr BoundFlag classify(double alpha, double beta, double value) {
  if (value <= alpha) return BoundFlag::Upper;
  if (value >= beta) return BoundFlag::Lower;
  return BoundFlag::Exact;
}

// Growth by 1.4 at a load of 7/8 keeps the load between 5/8 and 7/8: at most
// 38.4 bytes of slots per entry. Robin Hood probing keeps look-ups short at
// that load, misses included (a miss stops at the first slot that sits
// nearer its home than the key would).
constexpr std::size_t MIN_CAPACITY = 64;
constexpr std::size_t LOAD_NUM = 7;
constexpr std::size_t LOAD_DEN = 8;

// The table's state; only the functions below touch it.
struct Table {
  std::unique_ptr<Slot[]> slots;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::unordered_map<PositionHash, MoveList> spilled;
};

// Built during static initialisation, i.e. when the library is loaded, and
// destroyed at unload. No lock: callers take turns (see search/state.h).
Table g_table;

std::size_t home(PositionHash key, std::size_t capacity) {
  std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * capacity) >> 64);
}

std::size_t distance(std::size_t at, PositionHash key, std::size_t capacity) {
  const std::size_t h = home(key, capacity);
  return at >= h ? at - h : at + capacity - h;
}

struct Probe {
  bool found;
  std::size_t index;     // the key's slot, or where a miss stopped
  std::size_t distance;  // from the key's home to index
};

// Robin Hood order: a miss stops at an empty slot or at the first slot
// whose entry sits nearer its home than the key would.
Probe locate(const Table& table, PositionHash key) {
  if (table.capacity == 0) return Probe{false, 0, 0};
  std::size_t i = home(key, table.capacity);
  for (std::size_t d = 0;; ++d) {
    const Slot& slot = table.slots[i];
    if (slot.tag == 0) return Probe{false, i, d};
    if (slot.key == key) return Probe{true, i, d};
    if (distance(i, slot.key, table.capacity) < d) return Probe{false, i, d};
    if (++i == table.capacity) i = 0;
  }
}

const Slot* find(const Table& table, PositionHash key) {
  const Probe probe = locate(table, key);
  return probe.found ? &table.slots[probe.index] : nullptr;
}

// Places `entry`, an absent key, which sits `d` slots past its home at `i`;
// the entry farther from its home keeps each slot (Robin Hood).
void insert(Slot* slots, std::size_t capacity, std::size_t i, std::size_t d, Slot entry) {
  for (;; ++d) {
    Slot& slot = slots[i];
    if (slot.tag == 0) {
      slot = entry;
      return;
    }
    const std::size_t ds = distance(i, slot.key, capacity);
    if (ds < d) {
      std::swap(slot, entry);
      d = ds;
    }
    if (++i == capacity) i = 0;
  }
}

// The new array is allocated before anything moves, so a failure leaves the
// table as it was.
void grow(Table& table) {
  const std::size_t old = table.capacity;
  const std::size_t capacity = old < MIN_CAPACITY ? MIN_CAPACITY : old + old * 2 / 5;
  std::unique_ptr<Slot[]> slots(new Slot[capacity]());
  for (std::size_t i = 0; i < old; ++i) {
    const Slot& slot = table.slots[i];
    if (slot.tag != 0) insert(slots.get(), capacity, home(slot.key, capacity), 0, slot);
  }
  table.slots = std::move(slots);
  table.capacity = capacity;
}

// `spill` is the copied list when it does not fit inline; nothing changes
// unless every allocation succeeds.
void store(Table& table, const Slot& fresh, std::optional<MoveList> spill) {
  const Probe probe = locate(table, fresh.key);
  if (probe.found) {
    Slot& slot = table.slots[probe.index];
    const bool was_spilled = move_count(slot) == SPILLED;
    if (spill) table.spilled.insert_or_assign(fresh.key, std::move(*spill));
    slot = fresh;
    if (was_spilled && !spill) table.spilled.erase(fresh.key);
    return;
  }
  if (spill) table.spilled.emplace(fresh.key, std::move(*spill));
  if ((table.size + 1) * LOAD_DEN > table.capacity * LOAD_NUM) {
    try {
      grow(table);
    } catch (...) {
      if (spill) table.spilled.erase(fresh.key);
      throw;
    }
    insert(table.slots.get(), table.capacity, home(fresh.key, table.capacity), 0, fresh);
  } else {
    // The miss stopped where the key belongs: insert from there.
    insert(table.slots.get(), table.capacity, probe.index, probe.distance, fresh);
  }
  ++table.size;
}

// The probe rules on a found slot: true when the caller answers with it.
bool answers(const Slot& slot, std::int32_t depth, double& alpha, double& beta) {
  // A shallower entry is not even used as a bound.
  if (slot.depth < depth) return false;
  const BoundFlag flag = flag_of(slot);
  if (flag == BoundFlag::Exact) return true;
  if (flag == BoundFlag::Upper) {
    if (slot.value < beta) beta = slot.value;
  } else {
    if (slot.value > alpha) alpha = slot.value;
  }
  return alpha >= beta;
}

MoveList moves_of(const Slot& slot) {
  if (move_count(slot) == SPILLED) return g_table.spilled.at(slot.key);
  MoveList moves;
  moves.reserve(static_cast<std::size_t>(move_count(slot)));
  for (int i = 0; i < move_count(slot); ++i) {
    moves.push_back(Square{slot.moves[i] & 7, slot.moves[i] >> 3});
  }
  return moves;
}

Slot make_slot(PositionHash hash, std::int32_t depth, double alpha, double beta, double value) {
  Slot slot{};
  slot.key = hash;
  slot.value = value;
  slot.depth = depth;
  slot.tag = flag_code(classify(alpha, beta, value));
  return slot;
}

}  // namespace

std::optional<TableEntry> probe_table(PositionHash hash, std::int32_t depth, double& alpha,
                                      double& beta) {
  const Slot* slot = find(g_table, hash);
  if (slot == nullptr || !answers(*slot, depth, alpha, beta)) return std::nullopt;
  return TableEntry{slot->value, flag_of(*slot), slot->depth, moves_of(*slot)};
}

bool probe_table_value(PositionHash hash, std::int32_t depth, double& alpha, double& beta,
                       double& value) {
  const Slot* slot = find(g_table, hash);
  if (slot == nullptr || !answers(*slot, depth, alpha, beta)) return false;
  value = slot->value;
  return true;
}

void store_entry(PositionHash hash, std::int32_t depth, double alpha, double beta, double value,
                 const MoveList& moves) {
  Slot slot = make_slot(hash, depth, alpha, beta, value);
  bool fits = moves.size() <= INLINE_MOVES;
  for (const Square& sq : moves) {
    fits = fits && sq.col >= 0 && sq.col <= 7 && sq.row >= 0 && sq.row <= 7;
  }
  if (!fits) {
    slot.tag |= SPILLED << 2;
    store(g_table, slot, moves);  // the copy is made before the table changes
    return;
  }
  slot.tag |= static_cast<std::uint8_t>(moves.size() << 2);
  for (std::size_t i = 0; i < moves.size(); ++i) {
    slot.moves[i] = static_cast<std::uint8_t>(moves[i].row * 8 + moves[i].col);
  }
  store(g_table, slot, std::nullopt);
}

void store_entry_squares(PositionHash hash, std::int32_t depth, double alpha, double beta,
                         double value, const std::uint8_t* squares, int count) {
  Slot slot = make_slot(hash, depth, alpha, beta, value);
  if (count > INLINE_MOVES) {
    MoveList moves;
    moves.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) moves.push_back(Square{squares[i] & 7, squares[i] >> 3});
    slot.tag |= SPILLED << 2;
    store(g_table, slot, std::move(moves));
    return;
  }
  slot.tag |= static_cast<std::uint8_t>(count << 2);
  for (int i = 0; i < count; ++i) slot.moves[i] = squares[i];
  store(g_table, slot, std::nullopt);
}

void prefetch_entry(PositionHash hash) {
  if (g_table.capacity != 0) __builtin_prefetch(&g_table.slots[home(hash, g_table.capacity)]);
}

void clear_table() {
  // Gives the memory back: init is the only caller outside the tests.
  g_table.slots.reset();
  g_table.capacity = 0;
  g_table.size = 0;
  std::unordered_map<PositionHash, MoveList>().swap(g_table.spilled);
}

std::size_t table_size() { return g_table.size; }

std::size_t table_bytes() {
  std::size_t total = g_table.capacity * sizeof(Slot);
  using Node = std::pair<const PositionHash, MoveList>;
  total += g_table.spilled.size() * (sizeof(void*) + sizeof(Node));
  if (g_table.spilled.bucket_count() > 1) total += g_table.spilled.bucket_count() * sizeof(void*);
  for (const auto& [key, moves] : g_table.spilled) total += moves.capacity() * sizeof(Square);
  return total;
}

std::vector<std::pair<PositionHash, TableEntry>> table_entries() {
  std::vector<std::pair<PositionHash, TableEntry>> entries;
  entries.reserve(g_table.size);
  for (std::size_t i = 0; i < g_table.capacity; ++i) {
    const Slot& slot = g_table.slots[i];
    if (slot.tag == 0) continue;
    entries.emplace_back(slot.key,
                         TableEntry{slot.value, flag_of(slot), slot.depth, moves_of(slot)});
  }
  return entries;
}

}  // namespace flankmind
