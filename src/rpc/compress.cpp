#include "rpc/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

namespace hp::rpc {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // deflate window with a gzip wrapper
constexpr std::string_view kUnsupportedCompressor = "unsupported compressor";

// zlib counts in uInt; larger inputs are not compressed and cannot arrive in
// one frame anyway.
bool fitsZlib(size_t size) { return size <= UINT_MAX; }

Error inflateError(const z_stream& zs, int code) {
  if (code == Z_BUF_ERROR) return Error("unexpected EOF");  // input ended inside a member
  return Error(std::string("gzip: ") + (zs.msg ? zs.msg : zError(code)));
}

Error gzipCompress(std::string_view in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: cannot start compressor");
  const uLong bound = deflateBound(&zs, static_cast<uLong>(in.size()));
  if (!fitsZlib(bound)) {
    deflateEnd(&zs);
    return Error("gzip: input too large");
  }
  out.resize(bound);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int code = deflate(&zs, Z_FINISH);  // the bound guarantees one call suffices
  Error err = code == Z_STREAM_END ? Error() : Error("gzip: compression failed");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return err;
}

// Decodes gzip members back to back until the input is used up. The output
// grows with what is actually produced: the size in the gzip trailer is not
// trusted.
Error gzipDecompress(std::string_view in, std::string& out, size_t limit) {
  if (!fitsZlib(in.size())) return Error("gzip: input too large");
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return Error("gzip: cannot start decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  // One byte beyond the limit tells an output of exactly `limit` bytes from a longer one.
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  out.resize(std::min(cap, std::max<size_t>(256, in.size() * 2)));
  size_t produced = 0;
  Error err;
  for (;;) {
    if (produced == cap) break;
    if (produced == out.size()) out.resize(std::min(cap, out.size() * 2));
    const size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    const int code = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (code == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (code == Z_OK) continue;
    if (code == Z_BUF_ERROR && zs.avail_out == 0) continue;  // only the output was full
    err = inflateError(zs, code);
    break;
  }
  inflateEnd(&zs);
  out.resize(produced);
  if (produced > limit) return Error(fmt::format("gzip: payload exceeds {} bytes", limit));
  return err;
}

}  // namespace

CompressKind RequestCompression(size_t payloadSize, CompressKind configured) {
  return payloadSize > kCompressThreshold ? configured : CompressKind::None;
}

CompressKind ResponseCompression(size_t payloadSize, const RpcHeader& request) {
  return payloadSize > kCompressThreshold ? request.Compression() : CompressKind::None;
}

Error Compress(CompressKind kind, std::string_view in, std::string& out) {
  if (kind == CompressKind::Gzip) return gzipCompress(in, out);
  return Error(std::string(kUnsupportedCompressor));
}

Error Decompress(CompressKind kind, std::string_view in, std::string& out, size_t limit) {
  if (kind == CompressKind::Gzip) return gzipDecompress(in, out, limit);
  return Error(std::string(kUnsupportedCompressor));
}

}  // namespace hp::rpc
