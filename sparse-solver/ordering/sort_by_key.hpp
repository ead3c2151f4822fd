#pragma once
// The one ordering rule for short and long lists of tree nodes and row indices:
// insertion sort (stable) up to 20 entries, an unstable in-place sort beyond.
#include <algorithm>
#include <cstdint>
#include <span>

namespace kestrix::detail {

inline constexpr std::size_t kInsertionSortMax = 20;

// The long lists' sort, kept out of line so that callers inline the short lists' one.
template <class T, class Key>
[[gnu::noinline]] void sort_long_by_key(std::span<T> items, Key key) {
  std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// Sorts `items` ascending by key(item); short lists keep equal keys in their order.
template <class T, class Key>
inline void sort_by_key(std::span<T> items, Key key) {
  const std::size_t len = items.size();
  if (len < 2) return;
  if (len <= kInsertionSortMax) {
    for (std::size_t i = 1; i < len; ++i) {
      T v = items[i];
      const auto kv = key(v);
      std::size_t j = i;
      while (j > 0 && kv < key(items[j - 1])) {
        items[j] = items[j - 1];
        --j;
      }
      items[j] = v;
    }
    return;
  }
  sort_long_by_key(items, key);
}

// Sorts plain values ascending by the same rule.
template <class T>
void sort_ascending(std::span<T> items) {
  sort_by_key(items, [](const T& v) { return v; });
}

}  // namespace kestrix::detail
