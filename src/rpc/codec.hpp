#pragma once
// Body codecs: the payload of a request or response in the encoding named by
// the header's body-encoding code. Requests are decoded with their own code
// and replies encoded with that same code.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "rpc/msgpack.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace hp::rpc {

enum BodyEncoding : uint8_t { SerializeNone = 0, JSON = 1, ProtoBuffer = 2, MsgPack = 3, Thrift = 4, JSONNoEscape = 5 };

// The codec error texts.
inline constexpr std::string_view kErrUnsupportedCodec = "unsupported codec";
inline constexpr std::string_view kErrNotBytes = "raw body: the value is not a byte string";
inline constexpr std::string_view kErrNotProtoBuffer = "protobuf body: the value is not a protocol-buffer message";
inline constexpr std::string_view kErrNotThrift = "thrift body: the value is not a Thrift structure";

// True for the codes that have an entry in the codec table, 0 to 5.
bool HasCodec(uint8_t code);

namespace detail {
Error codecError(uint8_t code);  // the error of a code that cannot carry records
}

// Encodes `record` into `out` (replacing its content) in encoding `code`.
// Code 0 takes only a byte string (std::string), carried unchanged.
//
// A record type may have a faster writer of its own, found by
// argument-dependent lookup: bool EncodeFast(uint8_t code, const T&,
// std::string& out), writing exactly the bytes encoded here, or false (and
// anything in `out`) where it cannot, leaving the record to this encoding.
template <class T>
Error Encode(uint8_t code, const T& record, std::string& out) {
  if constexpr (requires { { EncodeFast(code, record, out) } -> std::same_as<bool>; }) {
    if (EncodeFast(code, record, out)) return {};
  }
  out.clear();
  switch (code) {
    case SerializeNone:
      if constexpr (std::is_same_v<T, std::string>) {
        out = record;
        return {};
      }
      break;
    case JSON:
      return utils::WriteJSON(record, out, utils::JSONEscape::HTML);
    case JSONNoEscape:
      return utils::WriteJSON(record, out, utils::JSONEscape::None);
    case MsgPack:
      return EncodeMsgPack(record, out);
  }
  return detail::codecError(code);
}

// Decodes `payload` in encoding `code` into `record`, which should be fresh:
// fields the payload does not name keep their values. An empty payload of a
// record is the error "EOF".
template <class T>
Error Decode(uint8_t code, std::string_view payload, T& record) {
  switch (code) {
    case SerializeNone:
      if constexpr (std::is_same_v<T, std::string>) {
        record.assign(payload);
        return {};
      }
      break;
    case JSON:
    case JSONNoEscape:
      if (payload.empty()) return Error("EOF");
      return utils::ReadJSON(payload, record);
    case MsgPack:
      return DecodeMsgPack(payload, record);
  }
  return detail::codecError(code);
}

}  // namespace hp::rpc
