#pragma once
// One message of the RPC protocol: a request, a reply or a heartbeat.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/header.hpp"

namespace hp::rpc {

// Side information such as the error text of an error reply. Keys and values
// are byte strings; the wire order of entries is not kept.
using Metadata = std::unordered_map<std::string, std::string>;

// Room reserved when a message's first metadata entry is read.
inline constexpr size_t kMetadataPresize = 10;

// Metadata tables and entries are kept per thread for reuse, so a call that
// carries metadata (every relayed call carries the mark) costs no allocation
// once the thread has seen a few.
//
// Empties `metadata`, keeping its entries for PutMetadata.
void ClearMetadata(Metadata& metadata);
// Gives `metadata` room for kMetadataPresize entries, reusing a kept table.
void PrepareMetadata(Metadata& metadata);
// Sets `key` to `value`, in a kept entry when there is one.
void PutMetadata(Metadata& metadata, std::string_view key, std::string_view value);
// Keeps the entries and the table of `metadata`, which is left empty.
void RecycleMetadata(Metadata&& metadata);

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
