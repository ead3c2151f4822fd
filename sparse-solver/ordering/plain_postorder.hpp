#pragma once
// The plain postorder (children and roots by ascending index) on any index width,
// with the first descendants taken during the same walk.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace kestrix::detail {

// parent[j] is kNone for a root. Writes post (n entries) and, when `first` is not
// null, first[j] = the smallest postorder position in j's subtree: the number of
// nodes already emitted when j is entered.
template <class Idx>
void plain_postorder(const Idx* parent, std::uint64_t n, std::type_identity_t<Idx>* post,
                     std::type_identity_t<Idx>* first) {
  constexpr Idx kNone = std::numeric_limits<Idx>::max();
  // Children as singly linked lists, built backwards so every list is ascending.
  std::vector<Idx> head(n, kNone);
  std::vector<Idx> next(n, kNone);
  for (std::uint64_t j = n; j-- > 0;) {
    const Idx p = parent[j];
    if (p == kNone) continue;
    next[j] = head[p];
    head[p] = static_cast<Idx>(j);
  }
  std::vector<Idx> stack(n);
  std::uint64_t emitted = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (parent[r] != kNone) continue;
    std::uint64_t top = 0;
    stack[top++] = static_cast<Idx>(r);
    if (first) first[r] = static_cast<Idx>(emitted);
    while (top > 0) {
      const Idx t = stack[top - 1];
      const Idx c = head[t];
      if (c != kNone) {
        head[t] = next[c];
        stack[top++] = c;
        if (first) first[c] = static_cast<Idx>(emitted);
      } else {
        post[emitted++] = t;
        --top;
      }
    }
  }
}

}  // namespace kestrix::detail
