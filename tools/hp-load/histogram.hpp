#pragma once
// Call latencies in nanoseconds, counted into log-linear buckets: exact below
// 128 ns, then 64 buckets per power of two (a bucket is under 1.6% of its
// values wide). Recording is a few instructions into fixed memory however
// many calls a run makes.
#include <array>
#include <cstddef>
#include <cstdint>

namespace hp::load {

class LatencyHistogram {
 public:
  void Record(uint64_t ns) {
    ++counts_[bucketOf(ns)];
    ++count_;
  }
  void Merge(const LatencyHistogram& other);

  uint64_t Count() const { return count_; }
  // The latency that a fraction `q` (0 to 1) of the samples do not exceed, as
  // the middle of its bucket; 0 when nothing was recorded.
  uint64_t Quantile(double q) const;

 private:
  static constexpr unsigned kSubBits = 6;  // 64 buckets per power of two
  static constexpr size_t kBuckets = (64 - kSubBits + 1) << kSubBits;

  static size_t bucketOf(uint64_t ns) {
    const unsigned width = 64 - static_cast<unsigned>(__builtin_clzll(ns | 1));
    const unsigned shift = width > kSubBits + 1 ? width - kSubBits - 1 : 0;
    return (size_t{shift} << kSubBits) + (ns >> shift);
  }

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t count_ = 0;
};

}  // namespace hp::load
