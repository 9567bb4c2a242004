#pragma once
// What an operation knows of its call beyond its argument.
#include <chrono>
#include <optional>
#include <utility>

#include "rpc/message.hpp"

namespace hp::rpc {

class Context {
 public:
  Context() = default;
  Context(Metadata request, std::optional<std::chrono::steady_clock::time_point> deadline)
      : request_(std::move(request)), deadline_(deadline) {}
  Context(Context&&) = default;
  Context& operator=(Context&&) = default;
  // The request's metadata goes back to this thread's spares (message.hpp).
  ~Context() {
    if (request_.bucket_count() > 1) RecycleMetadata(std::move(request_));
  }

  const Metadata& RequestMetadata() const { return request_; }
  // Entries placed here travel in the response (the server's own keys win).
  Metadata& ResponseMetadata() { return response_; }
  // Set when the caller sent "__ServerTimeout".
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }

 private:
  Metadata request_;
  Metadata response_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace hp::rpc
