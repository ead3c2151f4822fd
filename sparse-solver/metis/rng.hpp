#pragma once
// SplitMix64: the nested dissection's only source of random choices. One generator
// per recursion node, seeded by derivation from its parent's seed, so the result
// does not depend on which thread runs which node.
#include <cstdint>
#include <span>
#include <utility>

namespace kestrix {

class Rng {
 public:
  static constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

  explicit Rng(std::uint64_t seed) : state_(seed + kGamma) {}

  std::uint64_t next() {
    state_ += kGamma;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in 0 .. n-1 (n >= 1), by rejection: no modulo bias.
  std::uint64_t below(std::uint64_t n) {
    const std::uint64_t zone = n * (~std::uint64_t{0} / n);
    std::uint64_t z = next();
    while (z >= zone) z = next();
    return z % n;
  }

 private:
  std::uint64_t state_;
};

namespace rng {

// Fisher-Yates from the back; a list shorter than 2 draws nothing.
template <class T>
void shuffle(Rng& rng, std::span<T> list) {
  for (std::size_t j = list.size(); j >= 2; --j) {
    const std::size_t r = static_cast<std::size_t>(rng.below(j));
    std::swap(list[j - 1], list[r]);
  }
}

// Seed of stream k of `seed`: the first draw of a generator seeded with seed ^ k*G.
inline std::uint64_t derive(std::uint64_t seed, std::uint64_t k) {
  return Rng(seed ^ (k * Rng::kGamma)).next();
}

}  // namespace rng
}  // namespace kestrix
