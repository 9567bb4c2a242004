#pragma once
// One message of the RPC protocol: a request, a reply or a heartbeat.
#include <cstddef>
#include <string>
#include <unordered_map>

#include "rpc/header.hpp"

namespace hp::rpc {

// Side information such as the error text of an error reply. Keys and values
// are byte strings; the wire order of entries is not kept.
using Metadata = std::unordered_map<std::string, std::string>;

// Room reserved when a message's first metadata entry is read.
inline constexpr size_t kMetadataPresize = 10;

struct RpcMessage {
  RpcHeader header;
  std::string servicePath;
  std::string serviceMethod;
  Metadata metadata;
  std::string payload;  // the encoded body, never compressed in memory

  // The reply to this request: derived header, the same path and method, no
  // metadata and an empty payload.
  RpcMessage NewResponse() const;
};

}  // namespace hp::rpc
