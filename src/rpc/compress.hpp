#pragma once
// Payload compression of frames and the rules for when to apply it.
#include <cstddef>
#include <string>
#include <string_view>

#include "rpc/header.hpp"
#include "utils/error.hpp"

namespace hp::rpc {

// Payloads up to this size are never compressed.
inline constexpr size_t kCompressThreshold = 1024;

// The compression of an outgoing request: the caller's configured kind, for
// payloads above the threshold only.
CompressKind RequestCompression(size_t payloadSize, CompressKind configured);
// The compression of a reply: the request's kind, when the request was
// compressed and the reply's payload is above the threshold.
CompressKind ResponseCompression(size_t payloadSize, const RpcHeader& request);

// Replaces `out` with `in` compressed by `kind` (gzip: one member at the
// default level). Fails for a kind without compressor.
Error Compress(CompressKind kind, std::string_view in, std::string& out);
// Replaces `out` with `in` decompressed by `kind`; a kind without
// decompressor fails with "unsupported compressor", and output beyond `limit`
// bytes fails, so that a small frame cannot unpack into gigabytes.
Error Decompress(CompressKind kind, std::string_view in, std::string& out, size_t limit);

}  // namespace hp::rpc
