/*
 * Checks body codes by range and words the error Encode and Decode fall through to.
 */
#include "rpc/codec.hpp"

namespace hp::rpc {

bool HasCodec(uint8_t code) { return code <= JSONNoEscape; }

namespace detail {

Error codecError(uint8_t code) {
  switch (code) {
    // Encode and Decode get here only when the record is not a std::string.
    case SerializeNone: return Error(std::string(kErrNotBytes));
    case ProtoBuffer: return Error(std::string(kErrNotProtoBuffer));
    case Thrift: return Error(std::string(kErrNotThrift));
    default: return Error(std::string(kErrUnsupportedCodec));
  }
}

}  // namespace detail
}  // namespace hp::rpc
