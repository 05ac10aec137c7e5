#include "search/table.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "search/search.h"

namespace flankmind {

namespace detail {
TableSlots table_slots;
}  // namespace detail

void publish_table_slots(const void* slots, std::size_t capacity) {
  detail::table_slots.slots_ = slots;
  detail::table_slots.capacity_ = capacity;
}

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
static_assert(sizeof(Slot) == TABLE_SLOT_BYTES);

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

// Growth by 1.6 at a load of 13/16 keeps the load between 1/2 and 13/16:
// 29.5 to 47.3 bytes of slots per entry. Robin Hood probing keeps look-ups
// short at that load, misses included (a miss stops at the first slot that
// sits nearer its home than the key would). The old 1.4 at 7/8 rehashed 2.5
// entries per entry stored against 1.67 now, and shifted about 8 slots per
// insert near its top load.
constexpr std::size_t MIN_CAPACITY = 64;
constexpr std::size_t LOAD_NUM = 13;
constexpr std::size_t LOAD_DEN = 16;
constexpr std::size_t GROWTH_NUM = 3;  // capacity += capacity * 3 / 5
constexpr std::size_t GROWTH_DEN = 5;
// Growth checks for an interrupt after every this many old slots (about a
// millisecond), so Ctrl-C is answered during the rehash of a large table.
constexpr std::size_t GROWTH_CHECK_SLOTS = std::size_t{1} << 16;
// Arrays from this size on are mapped on their own, in huge pages where the
// system allows: a large table then costs a fault per 2 MiB instead of per
// 4 KiB, both when growth first touches it and when it is let go.
constexpr std::size_t MAPPED_BYTES = std::size_t{4} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Zeroed slots, owned. Both sources give zeroed memory without writing it.
class SlotArray {
 public:
  SlotArray() = default;
  explicit SlotArray(std::size_t capacity) : bytes_(capacity * sizeof(Slot)) {
    if (bytes_ < MAPPED_BYTES) {
      data_ = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
      if (data_ == nullptr) throw std::bad_alloc();
      return;
    }
    // Over-map by a huge page and trim both ends, so the array starts on one.
    const std::size_t span = bytes_ + HUGE_PAGE;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (aligned != start) munmap(raw, aligned - start);
    const std::size_t tail = start + span - (aligned + bytes_);
    if (tail != 0) munmap(reinterpret_cast<void*>(aligned + bytes_), tail);
    data_ = reinterpret_cast<Slot*>(aligned);
    madvise(data_, bytes_, MADV_HUGEPAGE);  // a hint; fine to be refused
  }
  SlotArray(SlotArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  SlotArray& operator=(SlotArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  SlotArray(const SlotArray&) = delete;
  SlotArray& operator=(const SlotArray&) = delete;
  ~SlotArray() { release(); }

  Slot* get() const { return data_; }
  Slot& operator[](std::size_t i) const { return data_[i]; }
  void reset() { release(); }

 private:
  void release() {
    if (data_ == nullptr) return;
    if (bytes_ < MAPPED_BYTES) {
      std::free(data_);
    } else {
      munmap(data_, bytes_);
    }
    data_ = nullptr;
    bytes_ = 0;
  }

  Slot* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// A growth cut short by an interrupt, kept until the next insert resumes
// it: old slots before `next` are in `slots` already. Until then the old
// array stays the table, and only in-place overwrites can change it (an
// insert would grow first), which store() applies to both arrays.
struct Growth {
  SlotArray slots;
  std::size_t capacity = 0;  // 0: no growth under way
  std::size_t next = 0;
};

struct Probe {
  bool found;
  std::size_t index;     // the key's slot, or where a miss stopped
  std::size_t distance;  // from the key's home to index
};

// The table's state; only the functions below touch it.
struct Table {
  SlotArray slots;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::unordered_map<PositionHash, MoveList> spilled;
  Growth growth;
  // Counts the changes that move slots (inserts, growth, clearing), so the
  // last probe's position can be reused by a store of the same key when
  // nothing moved in between: at a depth-1 node nothing is stored between
  // its probe and its store.
  std::uint64_t moves = 0;
  PositionHash last_key = 0;
  std::uint64_t last_moves = ~std::uint64_t{0};
  Probe last{false, 0, 0};
};

// Built during static initialisation, i.e. when the library is loaded, and
// destroyed at unload. No lock: callers take turns (see search/state.h).
Table g_table;

std::size_t home(PositionHash key, std::size_t capacity) { return table_home(key, capacity); }

std::size_t distance(std::size_t at, PositionHash key, std::size_t capacity) {
  const std::size_t h = home(key, capacity);
  return at >= h ? at - h : at + capacity - h;
}

// Robin Hood order: a miss stops at an empty slot or at the first slot
// whose entry sits nearer its home than the key would.
Probe locate(const Slot* slots, std::size_t capacity, PositionHash key) {
  if (capacity == 0) return Probe{false, 0, 0};
  std::size_t i = home(key, capacity);
  for (std::size_t d = 0;; ++d) {
    const Slot& slot = slots[i];
    if (slot.tag == 0) return Probe{false, i, d};
    if (slot.key == key) return Probe{true, i, d};
    if (distance(i, slot.key, capacity) < d) return Probe{false, i, d};
    if (++i == capacity) i = 0;
  }
}

Probe locate(const Table& table, PositionHash key) {
  return locate(table.slots.get(), table.capacity, key);
}

const Slot* find(Table& table, PositionHash key) {
  const Probe probe = locate(table, key);
  table.last_key = key;
  table.last_moves = table.moves;
  table.last = probe;
  return probe.found ? &table.slots[probe.index] : nullptr;
}

// Places `entry`, an absent key, which sits `d` slots past its home at `i`.
// Slots hold their entries in the order of their homes, so the entry goes
// before the first one whose home lies beyond its own (Robin Hood: that one
// sits nearer its home), and the entries from there to the next empty slot
// move up one slot as a block. The block move replaced a swap per slot with
// a home computed for each: inserts took about a third less time.
// Returns where `entry` went.
std::size_t insert(Slot* slots, std::size_t capacity, std::size_t i, std::size_t d, Slot entry) {
  for (;; ++d) {
    const Slot& slot = slots[i];
    if (slot.tag == 0 || distance(i, slot.key, capacity) < d) break;
    if (++i == capacity) i = 0;
  }
  std::size_t end = i;
  while (slots[end].tag != 0) {
    if (++end == capacity) end = 0;
  }
  if (end == i) {
    // An empty slot: nothing moves.
  } else if (end > i) {
    std::memmove(&slots[i + 1], &slots[i], (end - i) * sizeof(Slot));
  } else {
    // The block wraps around the end of the array.
    std::memmove(&slots[1], &slots[0], end * sizeof(Slot));
    slots[0] = slots[capacity - 1];
    std::memmove(&slots[i + 1], &slots[i], (capacity - 1 - i) * sizeof(Slot));
  }
  slots[i] = entry;
  return i;
}

// The new array is allocated before anything moves, and the old one is let
// go only once every entry is in the new one, so a failure or an interrupt
// leaves the table as it was; an interrupted growth resumes where it
// stopped, so signals that keep coming cannot keep the table from growing.
// Entries are read in slot order, which is nearly the order of their homes
// in the new array too, so each insert walks only a slot or two.
void grow(Table& table) {
  Growth& growth = table.growth;
  if (growth.capacity == 0) {
    const std::size_t old = table.capacity;
    const std::size_t capacity =
        old < MIN_CAPACITY ? MIN_CAPACITY : old + old * GROWTH_NUM / GROWTH_DEN;
    growth.slots = SlotArray(capacity);
    growth.capacity = capacity;
    growth.next = 0;
  }
  // The last entry placed, at `last` with its home at `last_home`. Slots
  // hold entries in home order from each entry's home to its slot, all
  // taken, so a key whose home lies in [last_home, last] would walk past
  // every one of them: its walk starts after `last`. Rehashed entries come
  // nearly in home order, so most go straight to the end of their run; the
  // depth-9 bench spends about a tenth of the instructions it spent on
  // rehashing (callgrind).
  constexpr std::size_t NONE = ~std::size_t{0};
  std::size_t last = NONE;
  std::size_t last_home = 0;
  for (std::size_t i = growth.next; i < table.capacity; ++i) {
    if ((i + 1) % GROWTH_CHECK_SLOTS == 0) {
      growth.next = i;
      check_interrupt();
    }
    const Slot& slot = table.slots[i];
    if (slot.tag != 0) {
      const std::size_t h = home(slot.key, growth.capacity);
      std::size_t at = h;
      std::size_t d = 0;
      if (last != NONE && last_home <= h && h <= last) {
        d = last + 1 - h;
        at = last + 1 == growth.capacity ? 0 : last + 1;
      }
      Slot* const slots = growth.slots.get();
      if (slots[at].tag == 0) {
        slots[at] = slot;  // what insert() does when the walk starts on an empty slot
        last = at;
      } else {
        last = insert(slots, growth.capacity, at, d, slot);
      }
      last_home = h;
    }
  }
  table.slots = std::move(growth.slots);
  table.capacity = growth.capacity;
  growth = Growth{};
  ++table.moves;
  publish_table_slots(table.slots.get(), table.capacity);
}

// `spill` is the copied list when it does not fit inline; nothing changes
// unless every allocation succeeds.
void store(Table& table, const Slot& fresh, std::optional<MoveList> spill) {
  const Probe probe = table.last_key == fresh.key && table.last_moves == table.moves
                          ? table.last
                          : locate(table, fresh.key);
  if (probe.found) {
    Slot& slot = table.slots[probe.index];
    const bool was_spilled = move_count(slot) == SPILLED;
    if (spill) table.spilled.insert_or_assign(fresh.key, std::move(*spill));
    slot = fresh;
    if (probe.index < table.growth.next) {
      // Copied to the growing array already: keep the copy current.
      const Growth& growth = table.growth;
      growth.slots[locate(growth.slots.get(), growth.capacity, fresh.key).index] = fresh;
    }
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
  ++table.moves;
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

void clear_table() {
  // Gives the memory back: init is the only caller outside the tests.
  g_table.slots.reset();
  g_table.capacity = 0;
  g_table.size = 0;
  g_table.growth = Growth{};
  ++g_table.moves;
  publish_table_slots(nullptr, 0);
  std::unordered_map<PositionHash, MoveList>().swap(g_table.spilled);
}

std::size_t table_size() { return g_table.size; }

std::size_t table_bytes() {
  std::size_t total = (g_table.capacity + g_table.growth.capacity) * sizeof(Slot);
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
