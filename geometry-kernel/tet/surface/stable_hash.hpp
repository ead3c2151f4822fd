#pragma once
// Hash tables whose iteration order follows only the insertions and erasures made and
// one fixed, unseeded hash: the same calls give the same order in every run and
// process. The face input's segment set and key map, and the loop tracing built on
// them, rely on that to repeat. (General-purpose tables salt their slots per process
// or per table, so their order cannot be relied on.) Open addressing with linear
// probing on a power-of-two table; erasure shifts later entries back.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessark {

// The multiply-rotate hash: a pair (a, b) hashes to rotl((a * M + b) * M, 26), a single
// index v to rotl(v * M, 26), in wrapping 64-bit arithmetic.
struct FixedHash {
  static constexpr std::uint64_t M = 0xf1357aea2e62a9c5;
  std::uint64_t operator()(std::uint64_t v) const { return std::rotl(v * M, 26); }
  std::uint64_t operator()(std::uint64_t a, std::uint64_t b) const { return std::rotl((a * M + b) * M, 26); }
  template <class A, class B>
  std::uint64_t operator()(const std::pair<A, B>& p) const {
    return (*this)(static_cast<std::uint64_t>(p.first), static_cast<std::uint64_t>(p.second));
  }
  template <class A, std::size_t N>
  std::uint64_t operator()(const std::array<A, N>& k) const
    requires(N == 2)
  {
    return (*this)(static_cast<std::uint64_t>(k[0]), static_cast<std::uint64_t>(k[1]));
  }
};

template <class Key, class Value, class Hash = FixedHash>
class StableHashMap {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Value* find(const Key& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  const Value* find(const Key& key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      if (!used_[i]) return nullptr;
      if (keys_[i] == key) return &values_[i];
    }
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }

  // The value of `key`, default-made and inserted when absent; whether it was inserted.
  std::pair<Value*, bool> try_emplace(const Key& key) {
    if (Value* v = find(key)) return {v, false};
    if ((size_ + 1) * 8 > keys_.size() * 7) grow();
    std::size_t i = home(key);
    while (used_[i]) i = (i + 1) & mask_;
    used_[i] = 1;
    keys_[i] = key;
    values_[i] = Value{};
    ++size_;
    return {&values_[i], true};
  }
  Value& operator[](const Key& key) { return *try_emplace(key).first; }

  // Removes `key`; false when it was absent.
  bool erase(const Key& key) {
    if (size_ == 0) return false;
    std::size_t i = home(key);
    while (used_[i] && !(keys_[i] == key)) i = (i + 1) & mask_;
    if (!used_[i]) return false;
    // Backward shift: move later entries of the probe run into the hole when their
    // home slot does not lie cyclically between the hole and them.
    for (std::size_t j = (i + 1) & mask_; used_[j]; j = (j + 1) & mask_) {
      if (((j - home(keys_[j])) & mask_) >= ((j - i) & mask_)) {
        keys_[i] = std::move(keys_[j]);
        values_[i] = std::move(values_[j]);
        i = j;
      }
    }
    used_[i] = 0;
    values_[i] = Value{};
    --size_;
    return true;
  }

  // Calls f(key, value) for every entry in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (used_[i]) f(keys_[i], values_[i]);
  }

 private:
  std::size_t home(const Key& key) const { return static_cast<std::size_t>(Hash{}(key)) & mask_; }

  // Doubles the table, reinserting the entries in slot order.
  void grow() {
    std::vector<Key> keys = std::move(keys_);
    std::vector<Value> values = std::move(values_);
    std::vector<std::uint8_t> used = std::move(used_);
    const std::size_t cap = keys.empty() ? 8 : keys.size() * 2;
    keys_.assign(cap, Key{});
    values_.assign(cap, Value{});
    used_.assign(cap, 0);
    mask_ = cap - 1;
    for (std::size_t s = 0; s < keys.size(); ++s) {
      if (!used[s]) continue;
      std::size_t i = home(keys[s]);
      while (used_[i]) i = (i + 1) & mask_;
      used_[i] = 1;
      keys_[i] = std::move(keys[s]);
      values_[i] = std::move(values[s]);
    }
  }

  std::vector<Key> keys_;
  std::vector<Value> values_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

template <class Key, class Hash = FixedHash>
class StableHashSet {
 public:
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool contains(const Key& key) const { return map_.contains(key); }
  // Adds `key`; false when it was there already.
  bool insert(const Key& key) { return map_.try_emplace(key).second; }
  bool erase(const Key& key) { return map_.erase(key); }
  // Calls f(key) for every key in slot order.
  template <class F>
  void for_each(F&& f) const {
    map_.for_each([&](const Key& k, const Empty&) { f(k); });
  }

 private:
  struct Empty {};
  StableHashMap<Key, Empty, Hash> map_;
};

}  // namespace tessark
