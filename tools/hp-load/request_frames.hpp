#pragma once
// The request frames of a run, encoded once before it starts so that sending
// a call is a copy and a sequence-number patch.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace hp::load {

class RequestFrames {
 public:
  // One MessagePack `Request` frame of `service`.`method` per user id from
  // `firstUser` to `firstUser + users - 1`, each with `name` and sequence
  // number 0.
  static Result<RequestFrames> Make(const std::string& service, const std::string& method, const std::string& name,
                                    int64_t firstUser, size_t users);

  size_t size() const { return offsets_.size() - 1; }
  std::span<const uint8_t> operator[](size_t i) const {
    return {bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  size_t MaxFrameSize() const { return maxFrameSize_; }

 private:
  std::vector<uint8_t> bytes_;      // the frames back to back
  std::vector<size_t> offsets_{0};  // frame i is [offsets_[i], offsets_[i + 1])
  size_t maxFrameSize_ = 0;
};

}  // namespace hp::load
