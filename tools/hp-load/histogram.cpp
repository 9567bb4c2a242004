#include "hp-load/histogram.hpp"

#include <cmath>

namespace hp::load {

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
}

uint64_t LatencyHistogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  const auto wanted = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  const uint64_t rank = wanted < 1 ? 1 : wanted > count_ ? count_ : wanted;
  uint64_t seen = 0;
  size_t i = 0;
  while (seen + counts_[i] < rank) seen += counts_[i++];
  // Bucket i: the first 128 hold one value each; after that a bucket of
  // group g (from 2) holds 2^(g-1) values starting at (64 + i % 64) << (g-1).
  if (i < (size_t{2} << kSubBits)) return i;
  const unsigned shift = static_cast<unsigned>(i >> kSubBits) - 1;
  const uint64_t low = ((i & ((size_t{1} << kSubBits) - 1)) + (uint64_t{1} << kSubBits)) << shift;
  return low + ((uint64_t{1} << shift) - 1) / 2;
}

}  // namespace hp::load
