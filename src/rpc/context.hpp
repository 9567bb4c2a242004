#pragma once
// What an operation knows of its call beyond its argument.
#include <chrono>
#include <optional>

#include "rpc/message.hpp"

namespace hp::rpc {

class Context {
 public:
  Context() = default;
  Context(Metadata request, std::optional<std::chrono::steady_clock::time_point> deadline)
      : request_(std::move(request)), deadline_(deadline) {}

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
