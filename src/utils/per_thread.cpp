/*
 * Numbers threads from 0 upward, in order of first request.
 */
#include "utils/per_thread.hpp"

#include <atomic>

namespace hp::utils {

unsigned assignThreadOrdinal() {
  static std::atomic<unsigned> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace hp::utils
