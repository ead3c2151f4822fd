#pragma once
// A hash map that iterates in insertion order: the atlas walks its facet adjacency and
// its pinned samples in that order, so one input always gives one atlas. The lookup
// table's hash order never reaches a result.
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessark::atlas {

template <class Key, class Value>
class InsertionMap {
 public:
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  const Value* find(const Key& key) const {
    auto it = slot_.find(key);
    return it == slot_.end() ? nullptr : &values_[it->second];
  }
  Value* find(const Key& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  bool contains(const Key& key) const { return slot_.contains(key); }

  // The value of `key`, default-made and appended when absent.
  Value& operator[](const Key& key) {
    auto [it, fresh] = slot_.try_emplace(key, keys_.size());
    if (fresh) {
      keys_.push_back(key);
      values_.emplace_back();
    }
    return values_[it->second];
  }

  // Entry i in insertion order.
  const Key& key(std::size_t i) const { return keys_[i]; }
  const Value& value(std::size_t i) const { return values_[i]; }

  // Calls f(key, value) for every entry in insertion order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) f(keys_[i], values_[i]);
  }

 private:
  absl::flat_hash_map<Key, std::size_t> slot_;
  std::vector<Key> keys_;
  std::vector<Value> values_;
};

}  // namespace tessark::atlas
