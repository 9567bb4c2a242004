/*
 * Lets metadata maps reuse the memory of earlier ones through a store that belongs to the thread
 * and so needs no lock. Entries enter the store through ClearMetadata and leave it through
 * PutMetadata; bucket tables enter through RecycleMetadata and leave through PrepareMetadata.
 * Building a reply from a request is separate and does not touch the store.
 */
#include "rpc/message.hpp"

#include <vector>

namespace hp::rpc {
namespace {

// Bounds what a thread keeps: tables and entries may be let go on other
// threads than took them.
constexpr size_t kKeptEntries = 64;
constexpr size_t kKeptTables = 16;

struct SpareMetadata {
  std::vector<Metadata::node_type> entries;
  std::vector<Metadata> tables;
};
thread_local SpareMetadata spareMetadata;

}  // namespace

void ClearMetadata(Metadata& metadata) {
  SpareMetadata& spare = spareMetadata;
  while (!metadata.empty()) {
    Metadata::node_type entry = metadata.extract(metadata.begin());
    // Beyond the limit the extracted entry is simply freed at the end of the pass.
    if (spare.entries.size() < kKeptEntries) spare.entries.push_back(std::move(entry));
  }
}

void PrepareMetadata(Metadata& metadata) {
  if (metadata.bucket_count() >= kMetadataPresize) return;
  SpareMetadata& spare = spareMetadata;
  // Only an empty map may be swapped for a kept table, since the assignment would drop its
  // entries.
  if (metadata.empty() && !spare.tables.empty()) {
    metadata = std::move(spare.tables.back());
    spare.tables.pop_back();
    return;
  }
  metadata.reserve(kMetadataPresize);
}

void PutMetadata(Metadata& metadata, std::string_view key, std::string_view value) {
  SpareMetadata& spare = spareMetadata;
  if (spare.entries.empty()) {
    metadata.insert_or_assign(std::string(key), std::string(value));
    return;
  }
  Metadata::node_type entry = std::move(spare.entries.back());
  spare.entries.pop_back();
  // Assigning reuses the capacity the old strings still have.
  entry.key().assign(key);
  entry.mapped().assign(value);
  auto placed = metadata.insert(std::move(entry));
  if (!placed.inserted) {  // a later entry wins over an earlier one
    placed.position->second.assign(value);
    spare.entries.push_back(std::move(placed.node));
  }
}

void RecycleMetadata(Metadata&& metadata) {
  ClearMetadata(metadata);
  SpareMetadata& spare = spareMetadata;
  if (metadata.bucket_count() >= kMetadataPresize && spare.tables.size() < kKeptTables) {
    spare.tables.push_back(std::move(metadata));
  }
  // Frees a table that was not kept, and gives a moved-from map a definite empty state.
  metadata = Metadata();
}

RpcMessage RpcMessage::NewResponse() const {
  RpcMessage response;
  response.header = header.ResponseHeader();
  response.servicePath = servicePath;
  response.serviceMethod = serviceMethod;
  return response;
}

}  // namespace hp::rpc
