// Chunked<T>: a sequence that is cheap to copy and cheap to change a little.
//
// The phase program builder copies a tile's whole schedule for every placement
// it tries, changes a few elements and throws most copies away. Elements live
// in chunks of 128 behind atomic reference counts; a change copies only the
// chunks it touches that are still shared (copy-on-write), and copies never
// see each other's changes.
//
// Invariants: element i lives in chunk i / 128 at offset i % 128; every chunk
// but the last holds exactly 128 elements, the last 1 to 128; an empty
// sequence has no chunks. Index preconditions are the caller's arithmetic and
// are asserted in debug builds only. Most sequences are short (a tile holds a
// few dozen rows), so a chunk starts with room for a few elements and doubles
// its room as it fills, up to 128.
//
// The chunk list is itself shared in groups of 32 chunk references, so a copy
// costs one count increment per 32 chunks rather than one per chunk; a change
// copies the group references on its way to a shared chunk as well. The first
// group grows as the first chunk does. (The group size is a parameter only so
// that tests reach many groups cheaply.)
//
// A borrowed slice, a span from `chunk` and an iterator stay valid until this
// sequence (not a copy of it) is changed or destroyed, as with std::vector.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarn_exchange {

namespace chunked_detail {

inline constexpr std::size_t kChunkSize = 128;

// A block of room for capacity() items behind its reference count, in one
// allocation with the header. Items [0, size) are alive; the rest is raw
// storage.
template <class Item>
class Block {
 public:
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  static Block* make(std::size_t capacity) {
    void* memory = ::operator new(sizeof(Block) + capacity * sizeof(Item));
    return ::new (memory) Block(capacity);
  }
  static void destroy(Block* block) noexcept {
    std::destroy_n(block->data(), block->size_);
    block->~Block();
    ::operator delete(block);
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  Item* data() noexcept { return reinterpret_cast<Item*>(this + 1); }
  const Item* data() const noexcept { return reinterpret_cast<const Item*>(this + 1); }

  void push_back(Item item) noexcept {
    assert(size_ < capacity_);
    std::construct_at(data() + size_, std::move(item));
    ++size_;
  }

  // Insert at `offset` into a block with room left.
  void insert(std::size_t offset, Item item) noexcept {
    assert(size_ < capacity_ && offset <= size_);
    if (offset == size_) {
      push_back(std::move(item));
      return;
    }
    Item* items = data();
    std::construct_at(items + size_, std::move(items[size_ - 1]));
    std::move_backward(items + offset, items + size_ - 1, items + size_);
    items[offset] = std::move(item);
    ++size_;
  }

  // Insert at `offset` into a full block; the item pushed off the end is
  // returned for the next block.
  Item insert_full(std::size_t offset, Item item) noexcept {
    assert(size_ == capacity_ && offset < size_);
    Item* items = data();
    Item carry = std::move(items[size_ - 1]);
    std::move_backward(items + offset, items + size_ - 1, items + size_);
    items[offset] = std::move(item);
    return carry;
  }

  Item erase(std::size_t offset) noexcept {
    assert(offset < size_);
    Item* items = data();
    Item removed = std::move(items[offset]);
    std::move(items + offset + 1, items + size_, items + offset);
    --size_;
    std::destroy_at(items + size_);
    return removed;
  }

  void truncate(std::size_t n) noexcept {
    assert(n <= size_);
    std::destroy_n(data() + n, size_ - n);
    size_ = static_cast<std::uint32_t>(n);
  }

 private:
  template <class>
  friend class BlockRef;

  explicit Block(std::size_t capacity) noexcept : capacity_(static_cast<std::uint32_t>(capacity)) {}
  ~Block() = default;

  std::atomic<std::size_t> refs_{1};
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

// Owning reference to a block. Copying increments the count; the last
// reference frees the block.
template <class Item>
class BlockRef {
  using Node = Block<Item>;
  // Items follow the header in the block's allocation.
  static_assert(alignof(Item) <= alignof(Node) && sizeof(Node) % alignof(Item) == 0);

 public:
  static BlockRef make(std::size_t capacity) { return BlockRef(Node::make(capacity)); }

  BlockRef(const BlockRef& other) noexcept : block_(other.block_) {
    // Relaxed suffices: the new reference is derived from one we hold.
    block_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  BlockRef(BlockRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  BlockRef& operator=(BlockRef other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~BlockRef() {
    if (block_ != nullptr && block_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Node::destroy(block_);
    }
  }

  Node& operator*() const noexcept { return *block_; }
  Node* operator->() const noexcept { return block_; }
  const Node* get() const noexcept { return block_; }

  // True when no other reference exists, so the block may change in place.
  // Acquire pairs with the release of other holders' decrements, so their
  // last reads of the block happen before our writes.
  bool unique() const noexcept { return block_->refs_.load(std::memory_order_acquire) == 1; }

  // A new block of `capacity` (at least the size) with copies of the items.
  BlockRef clone(std::size_t capacity) const {
    assert(capacity >= block_->size_);
    BlockRef copy = make(capacity);
    std::uninitialized_copy_n(block_->data(), block_->size_, copy.block_->data());
    copy.block_->size_ = block_->size_;
    return copy;
  }

  // Makes the referenced block one this reference alone holds, with room for
  // one more item: a full block is replaced by one twice its capacity (at
  // most `limit`, which a full block must be below).
  Node& own_with_room(std::size_t limit) {
    const std::size_t capacity = block_->capacity();
    if (block_->size() == capacity) {
      assert(capacity < limit);
      *this = clone(std::min(limit, 2 * capacity));
    } else if (!unique()) {
      *this = clone(capacity);
    }
    return *block_;
  }

 private:
  explicit BlockRef(Node* block) noexcept : block_(block) {}

  Node* block_;
};

}  // namespace chunked_detail

// Result of Chunked::slice: borrows the elements when the range lies inside
// one chunk, owns a copy otherwise. Either way it reads as a span.
template <class T>
class ChunkedSlice {
 public:
  explicit ChunkedSlice(std::span<const T> borrowed) noexcept : items_(borrowed) {}
  explicit ChunkedSlice(std::vector<T> owned) noexcept : items_(std::move(owned)) {}

  std::span<const T> span() const noexcept {
    if (const auto* borrowed = std::get_if<std::span<const T>>(&items_)) return *borrowed;
    return std::span<const T>(std::get<std::vector<T>>(items_));
  }
  bool borrowed() const noexcept { return std::holds_alternative<std::span<const T>>(items_); }
  std::size_t size() const noexcept { return span().size(); }
  bool empty() const noexcept { return span().empty(); }
  const T& operator[](std::size_t index) const noexcept {
    assert(index < size());
    return span()[index];
  }
  auto begin() const noexcept { return span().begin(); }
  auto end() const noexcept { return span().end(); }

 private:
  std::variant<std::span<const T>, std::vector<T>> items_;
};

template <class T, std::size_t kChunksPerGroup = 32>
class Chunked {
  static_assert(kChunksPerGroup >= 1);
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "elements are shifted inside chunks with no way back");
  static_assert(std::is_copy_constructible_v<T>, "shared chunks are copied before a change");

  static constexpr std::size_t kGroupSize = kChunksPerGroup;
  using Chunk = chunked_detail::Block<T>;
  using ChunkRef = chunked_detail::BlockRef<T>;
  using Group = chunked_detail::Block<ChunkRef>;
  using GroupRef = chunked_detail::BlockRef<ChunkRef>;

 public:
  static constexpr std::size_t kChunkSize = chunked_detail::kChunkSize;
  // The room a chunk and the first group start with; they double as they
  // fill, up to the full size. Most sequences that fill a chunk stop a few
  // chunks later, so a later chunk starts smaller than full as well.
  static constexpr std::size_t kFirstChunkCapacity = 4;
  static constexpr std::size_t kLaterChunkCapacity = 16;
  static constexpr std::size_t kFirstGroupCapacity = std::min<std::size_t>(2, kGroupSize);

  // Reads every element in order, chunk by chunk.
  class const_iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;

    reference operator*() const noexcept { return *item_; }
    pointer operator->() const noexcept { return item_; }
    const_iterator& operator++() noexcept {
      if (++item_ == chunk_end_) {
        // Groups and chunks are never empty, so the next one has an element.
        if (++slot_ == (*group_)->size()) {
          slot_ = 0;
          if (++group_ == groups_end_) {
            item_ = nullptr;  // the end iterator
            return *this;
          }
        }
        enter_chunk();
      }
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    // Every element has its own address, and the end iterator has none.
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.item_ == b.item_;
    }

   private:
    friend class Chunked;
    const_iterator(const GroupRef* group, const GroupRef* groups_end) noexcept
        : group_(group), groups_end_(groups_end) {
      if (group_ != groups_end_) enter_chunk();
    }
    void enter_chunk() noexcept {
      const Chunk& chunk = *(*group_)->data()[slot_];
      item_ = chunk.data();
      chunk_end_ = item_ + chunk.size();
    }

    const GroupRef* group_ = nullptr;
    const GroupRef* groups_end_ = nullptr;
    std::size_t slot_ = 0;
    const T* item_ = nullptr;
    const T* chunk_end_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = T;
  using size_type = std::size_t;

  Chunked() = default;

  std::size_t len() const noexcept { return len_; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }

  const T& operator[](std::size_t index) const noexcept {
    assert(index < len_);
    return chunk_at(index / kChunkSize).data()[index % kChunkSize];
  }

  void set(std::size_t index, T value) {
    assert(index < len_);
    unique_chunk(index / kChunkSize).data()[index % kChunkSize] = std::move(value);
  }

  void push(T value) {
    if (len_ % kChunkSize == 0) append_chunk();
    chunk_with_room(len_ / kChunkSize).push_back(std::move(value));
    ++len_;
  }

  // Two values in order (the two words of one instruction).
  void extend(T first, T second) {
    push(std::move(first));
    push(std::move(second));
  }

  // Shifts the later elements of the chunk up; a full chunk hands its last
  // element to the front of the next one, and so on to the end.
  void insert(std::size_t index, T value) {
    assert(index <= len_);
    if (index == len_) {
      push(std::move(value));
      return;
    }
    std::size_t k = index / kChunkSize;
    std::size_t offset = index % kChunkSize;
    while (true) {
      if (k == chunk_count()) {
        append_chunk();
        chunk_with_room(k).push_back(std::move(value));
        break;
      }
      if (chunk_at(k).size() < kChunkSize) {
        chunk_with_room(k).insert(offset, std::move(value));
        break;
      }
      value = unique_chunk(k).insert_full(offset, std::move(value));
      ++k;
      offset = 0;
    }
    ++len_;
  }

  // Shifts the later elements down; each following chunk hands its first
  // element to the end of the chunk before it.
  T remove(std::size_t index) {
    assert(index < len_);
    const std::size_t chunks = chunk_count();
    const std::size_t k = index / kChunkSize;
    Chunk* previous = &unique_chunk(k);
    T removed = previous->erase(index % kChunkSize);
    for (std::size_t j = k + 1; j < chunks; ++j) {
      const Chunk& current = chunk_at(j);
      if (j + 1 == chunks && current.size() == 1) {
        // This chunk is about to be dropped: copying it first would be waste.
        previous->push_back(T(current.data()[0]));
        break;
      }
      Chunk& chunk = unique_chunk(j);
      previous->push_back(chunk.erase(0));
      previous = &chunk;
    }
    --len_;
    if (len_ % kChunkSize == 0) drop_last_chunk();
    return removed;
  }

  void truncate(std::size_t new_len) {
    assert(new_len <= len_);
    const std::size_t keep_chunks = (new_len + kChunkSize - 1) / kChunkSize;
    const std::size_t keep_groups = (keep_chunks + kGroupSize - 1) / kGroupSize;
    groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(keep_groups), groups_.end());
    // Whatever keeps all its items stays shared.
    const std::size_t last_group_chunks = keep_chunks - (keep_groups == 0 ? 0 : (keep_groups - 1) * kGroupSize);
    if (keep_groups != 0 && groups_.back()->size() != last_group_chunks) {
      unique_group(keep_groups - 1).truncate(last_group_chunks);
    }
    const std::size_t tail = new_len % kChunkSize;
    if (tail != 0 && chunk_at(keep_chunks - 1).size() != tail) {
      unique_chunk(keep_chunks - 1).truncate(tail);
    }
    len_ = new_len;
  }

  // Borrowed when [start, end) lies inside one chunk, an owned copy otherwise.
  ChunkedSlice<T> slice(std::size_t start, std::size_t end) const {
    assert(start <= end && end <= len_);
    if (start == end) return ChunkedSlice<T>(std::span<const T>());
    if (start / kChunkSize == (end - 1) / kChunkSize) {
      return ChunkedSlice<T>(
          std::span<const T>(chunk_at(start / kChunkSize).data() + start % kChunkSize, end - start));
    }
    return ChunkedSlice<T>(to_vector(start, end));
  }

  std::vector<T> to_vector(std::size_t start, std::size_t end) const {
    std::vector<T> out;
    out.reserve(end - start);
    append_to(out, start, end);
    return out;
  }

  // Appends elements [start, end) to `out`, one chunk piece at a time.
  void append_to(std::vector<T>& out, std::size_t start, std::size_t end) const {
    assert(start <= end && end <= len_);
    while (start < end) {
      const std::size_t offset = start % kChunkSize;
      const std::size_t count = std::min(end - start, kChunkSize - offset);
      const T* items = chunk_at(start / kChunkSize).data() + offset;
      out.insert(out.end(), items, items + count);
      start += count;
    }
  }

  const_iterator begin() const noexcept {
    return const_iterator(groups_.data(), groups_.data() + groups_.size());
  }
  const_iterator end() const noexcept { return const_iterator(); }

  std::size_t chunk_count() const noexcept { return (len_ + kChunkSize - 1) / kChunkSize; }
  // The elements of chunk k; equal data() of two sequences means a shared chunk.
  std::span<const T> chunk(std::size_t k) const noexcept {
    assert(k < chunk_count());
    const Chunk& c = chunk_at(k);
    return std::span<const T>(c.data(), c.size());
  }

  // Shared groups and chunks compare without reading their elements.
  friend bool operator==(const Chunked& a, const Chunked& b)
    requires std::equality_comparable<T>
  {
    if (a.len_ != b.len_) return false;
    for (std::size_t g = 0; g < a.groups_.size(); ++g) {
      const Group& x = *a.groups_[g];
      const Group& y = *b.groups_[g];
      if (&x == &y) continue;
      for (std::size_t s = 0; s < x.size(); ++s) {
        const Chunk& cx = *x.data()[s];
        const Chunk& cy = *y.data()[s];
        if (&cx != &cy && !std::equal(cx.data(), cx.data() + cx.size(), cy.data())) return false;
      }
    }
    return true;
  }

 private:
  const Chunk& chunk_at(std::size_t k) const noexcept {
    return *groups_[k / kGroupSize]->data()[k % kGroupSize];
  }

  Group& unique_group(std::size_t g) {
    GroupRef& ref = groups_[g];
    if (!ref.unique()) ref = ref.clone(ref->capacity());
    return *ref;
  }

  // A chunk changes in place only when neither it nor its group is shared.
  Chunk& unique_chunk(std::size_t k) {
    ChunkRef& ref = unique_group(k / kGroupSize).data()[k % kGroupSize];
    if (!ref.unique()) ref = ref.clone(ref->capacity());
    return *ref;
  }

  // The same for chunk k, holding fewer than kChunkSize items, with room
  // for one more.
  Chunk& chunk_with_room(std::size_t k) {
    return unique_group(k / kGroupSize).data()[k % kGroupSize].own_with_room(kChunkSize);
  }

  // Adds an empty chunk after the last one; the caller fills it at once.
  void append_chunk() {
    const std::size_t chunks = chunk_count();
    if (chunks % kGroupSize == 0) {
      groups_.push_back(GroupRef::make(groups_.empty() ? kFirstGroupCapacity : kGroupSize));
    }
    groups_.back().own_with_room(kGroupSize).push_back(
        ChunkRef::make(chunks == 0 ? kFirstChunkCapacity : kLaterChunkCapacity));
  }

  // Drops the last chunk, which the caller has just emptied.
  void drop_last_chunk() {
    if (groups_.back()->size() == 1) {
      groups_.pop_back();
    } else {
      Group& group = unique_group(groups_.size() - 1);
      group.truncate(group.size() - 1);
    }
  }

  std::vector<GroupRef> groups_;
  std::size_t len_ = 0;
};

namespace chunked_detail {

// The first index in [low, high) whose element does not satisfy `before`, or
// `high`; `before` must hold for a prefix of the range.
template <class T, std::size_t G, class Before>
[[nodiscard]] std::size_t bisect(const Chunked<T, G>& items, std::size_t low, std::size_t high, Before& before) {
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (before(items[middle])) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace chunked_detail

// The first index at or after `from` whose element does not satisfy
// `before`, which must hold for a prefix of the elements (a bisection).
// Schedules grow at their end, so the last element is tried first.
template <class T, std::size_t G, class Before>
[[nodiscard]] std::size_t partition_point(const Chunked<T, G>& items, std::size_t from, Before before) {
  const std::size_t len = items.len();
  if (from < len && before(items[len - 1])) return len;
  return chunked_detail::bisect(items, from, len, before);
}

// The same as partition_point, for a caller that expects the answer close
// after `from` (a run of sorted queries): doubles the step from `from` until
// `before` fails, then bisects the last step.
template <class T, std::size_t G, class Before>
[[nodiscard]] std::size_t gallop_partition_point(const Chunked<T, G>& items, std::size_t from, Before before) {
  const std::size_t len = items.len();
  if (from >= len || !before(items[from])) return from;
  std::size_t low = from;  // satisfies `before`
  std::size_t step = 1;
  std::size_t high = low + 1;
  while (high < len && before(items[high])) {
    low = high;
    step *= 2;
    high = low + step;
  }
  high = std::min(high, len);  // fails `before`, or the end
  return chunked_detail::bisect(items, low + 1, high, before);
}

// The same as partition_point, for a caller that expects the answer close
// before the end: doubles the step back from the end until `before` holds,
// then bisects the last step.
template <class T, std::size_t G, class Before>
[[nodiscard]] std::size_t gallop_partition_point_back(const Chunked<T, G>& items, Before before) {
  std::size_t high = items.len();  // `before` fails from here on
  std::size_t step = 1;
  while (step <= high) {
    const std::size_t probe = high - step;
    if (before(items[probe])) return chunked_detail::bisect(items, probe + 1, high, before);
    high = probe;
    step *= 2;
  }
  return chunked_detail::bisect(items, 0, high, before);
}

}  // namespace tarn_exchange
