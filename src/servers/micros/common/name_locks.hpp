#pragma once
// One task lock per peer service name: first uses of one name queue up behind
// a single opening, while openings for other names go on.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/runtime.hpp"

namespace hp::micros_common {

class NameLocks {
 public:
  // The lock of `name`; it lives as long as this object.
  rpc::AsyncMutex& For(const std::string& name) {
    std::lock_guard guard(mu_);
    std::unique_ptr<rpc::AsyncMutex>& slot = locks_[name];
    if (!slot) slot = std::make_unique<rpc::AsyncMutex>();
    return *slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<rpc::AsyncMutex>> locks_;  // guarded by mu_; never shrinks
};

}  // namespace hp::micros_common
