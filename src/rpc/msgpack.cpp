/*
 * Decodes MessagePack by moving a cursor over a byte range it does not own. A read looks at the
 * code byte, works out how many bytes belong to it, checks with has() that they are there, and
 * only then loads them and advances. Scalars and texts are taken whole, while ReadContainer takes
 * just the header and leaves the elements to the caller. Skip steps over a value of whatever kind,
 * and failures come back as an Error instead of an exception.
 */
#include "rpc/msgpack.hpp"

#include <cstring>

#include <fmt/format.h>

namespace hp::rpc::detail {
namespace {

constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// A big-endian unsigned number of `width` bytes.
uint64_t loadBE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  // The bytes 0x01 0x02 give (1 << 8) | 2 = 258.
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Width of the number after an integer code 0xCC-0xCF or 0xD0-0xD3, 0 for
// any other code.
size_t intWidth(uint8_t code, bool& isSigned) {
  // Meaningful only when the width is not 0, as it is also set for codes such as 0xD9. Within each
  // range the width doubles from code to code: 0xCE is 2 past 0xCC, so 1 << 2 = 4 bytes.
  isSigned = code >= 0xD0;
  if (code >= 0xCC && code <= 0xCF) return size_t{1} << (code - 0xCC);
  if (code >= 0xD0 && code <= 0xD3) return size_t{1} << (code - 0xD0);
  return 0;
}

// Width of the length after a str or bin code, 0 for any other code.
size_t textLengthWidth(uint8_t code) {
  switch (code) {
    case 0xC4: case 0xD9: return 1;
    case 0xC5: case 0xDA: return 2;
    case 0xC6: case 0xDB: return 4;
    default: return 0;
  }
}

}  // namespace

Error MsgPackReader::eof() { return Error(std::string(kUnexpectedEOF)); }

Error MsgPackReader::kindError(uint8_t code, std::string_view type, std::string_view field) const {
  // The field name is empty for a value that is not inside a record, so the message leaves it out.
  if (field.empty()) return Error(fmt::format("msgpack: cannot read code 0x{:02x} as a value of type {}", code, type));
  return Error(fmt::format("msgpack: cannot read code 0x{:02x} into field {} of type {}", code, field, type));
}

Error MsgPackReader::ReadBool(bool& v, std::string_view field) {
  if (!has(1)) return eof();
  switch (*p_) {
    case 0xC0: case 0xC2: v = false; break;
    case 0xC3: v = true; break;
    default: return kindError(*p_, "boolean", field);
  }
  ++p_;
  return {};
}

Error MsgPackReader::ReadInt(int64_t& v, std::string_view field) {
  if (!has(1)) return eof();
  const uint8_t code = *p_;
  if (code <= 0x7F || code >= 0xE0) {
    // The code is the number itself in two's complement: 0x7F gives 127 and 0xFF gives -1.
    v = static_cast<int8_t>(code);
    ++p_;
    return {};
  }
  if (code == 0xC0) {
    v = 0;
    ++p_;
    return {};
  }
  bool isSigned = false;
  const size_t width = intWidth(code, isSigned);
  if (width == 0) return kindError(code, "integer", field);
  if (!has(1 + width)) return eof();
  const uint64_t raw = loadBE(p_ + 1, width);
  if (isSigned) {
    // Extends the sign from any width to 64 bits. For the single byte 0xFE, raw is 254 and sign
    // 128: 254 ^ 128 = 126, and 126 - 128 = -2.
    const uint64_t sign = uint64_t{1} << (8 * width - 1);
    v = static_cast<int64_t>((raw ^ sign) - sign);
  } else if (raw > uint64_t(std::numeric_limits<int64_t>::max())) {
    // Reached just by an eight-byte unsigned value above 9223372036854775807. The cursor stays on
    // its code.
    return Error(fmt::format("msgpack: {} overflows the integer field {}", raw, field));
  } else {
    v = static_cast<int64_t>(raw);
  }
  p_ += 1 + width;
  return {};
}

Error MsgPackReader::ReadFloat(double& v, std::string_view field) {
  if (!has(1)) return eof();
  const uint8_t code = *p_;
  if (code == 0xCA || code == 0xCB) {
    const size_t width = code == 0xCA ? 4 : 8;
    if (!has(1 + width)) return eof();
    const uint64_t bits = loadBE(p_ + 1, width);
    if (width == 4) {
      float f;
      // Narrowed before the copy, so that the four bytes taken do not depend on the machine's byte
      // order.
      const auto bits32 = static_cast<uint32_t>(bits);
      std::memcpy(&f, &bits32, 4);
      v = f;
    } else {
      std::memcpy(&v, &bits, 8);
    }
    p_ += 1 + width;
    return {};
  }
  if (code == 0xCF) {  // beyond int64 but still a number
    if (!has(9)) return eof();
    v = static_cast<double>(loadBE(p_ + 1, 8));
    p_ += 9;
    return {};
  }
  bool isSigned = false;
  // Tested before ReadInt so that the error speaks of a number, not of an integer. Nil passes and
  // becomes 0 there.
  if (code > 0x7F && code < 0xE0 && code != 0xC0 && intWidth(code, isSigned) == 0) {
    return kindError(code, "number", field);
  }
  int64_t i = 0;
  if (Error err = ReadInt(i, field)) return err;
  v = static_cast<double>(i);
  return {};
}

Error MsgPackReader::ReadText(std::string& v, std::string_view field) {
  if (!has(1)) return eof();
  if (*p_ == 0xC0) {
    v.clear();
    ++p_;
    return {};
  }
  std::string_view text;
  bool isText = false;
  if (Error err = readText(text, isText)) return err;
  if (!isText) return kindError(*p_, "text", field);
  v.assign(text);
  return {};
}

// The view points into the body and is valid only as long as the body is. Nil is no key, unlike in
// ReadText, where it gives an empty text.
Error MsgPackReader::ReadKey(std::string_view& key) {
  bool isText = false;
  if (Error err = readText(key, isText)) return err;
  if (!isText) return Error(fmt::format("msgpack: a map key of code 0x{:02x} is not a string", *p_));
  return {};
}

Error MsgPackReader::readText(std::string_view& text, bool& isText) {
  if (!has(1)) return eof();
  const uint8_t code = *p_;
  size_t header = 1;
  uint64_t size = 0;
  if (code >= 0xA0 && code <= 0xBF) {
    size = code & 0x1F;
  } else if (const size_t width = textLengthWidth(code)) {
    if (!has(1 + width)) return eof();
    size = loadBE(p_ + 1, width);
    header += width;
  } else {
    // The cursor has not moved, so the callers can still name the offending code from it.
    isText = false;
    return {};
  }
  // The length is checked before the view is made, so a text cut short is an error and never a
  // view past the end.
  if (!has(header + size)) return eof();
  isText = true;
  text = std::string_view(reinterpret_cast<const char*>(p_ + header), size);
  p_ += header + size;
  return {};
}

Error MsgPackReader::ReadContainer(Container& kind, uint32_t& size, bool mapAllowed, std::string_view field) {
  if (!has(1)) return eof();
  const uint8_t code = *p_;
  size_t width = 0;
  if (code == 0xC0) {
    kind = Container::Nil;
    size = 0;
  } else if (code >= 0x90 && code <= 0x9F) {
    kind = Container::Array;
    size = code & 0x0F;
  } else if (code == 0xDC || code == 0xDD) {
    kind = Container::Array;
    width = code == 0xDC ? 2 : 4;
  } else if (mapAllowed && code >= 0x80 && code <= 0x8F) {
    kind = Container::Map;
    size = code & 0x0F;
  } else if (mapAllowed && (code == 0xDE || code == 0xDF)) {
    kind = Container::Map;
    width = code == 0xDE ? 2 : 4;
  } else {
    return kindError(code, mapAllowed ? "record" : "list", field);
  }
  if (!has(1 + width)) return eof();
  if (width) size = static_cast<uint32_t>(loadBE(p_ + 1, width));
  p_ += 1 + width;
  // Every element takes at least one byte: a size the body cannot hold is
  // refused before anything is allocated for it.
  const uint64_t minBytes = kind == Container::Map ? 2 * uint64_t{size} : size;
  // The count is doubled in 64 bits: 4294967295 pairs need 8589934590 bytes, which would wrap to
  // 4294967294 in 32 bits.
  if (!has(minBytes)) return eof();
  return {};
}

// Nesting is handled with a counter instead of recursion, so deep input does not use up the stack.
// For 92 01 91 02, the list [1, [2]], pending goes from 1 to 2 at the outer header, to 1 after the
// number, stays 1 at the inner header and ends at 0.
Error MsgPackReader::Skip() {
  uint64_t pending = 1;  // values still to step over
  while (pending > 0) {
    --pending;
    if (!has(1)) return eof();
    const uint8_t code = *p_++;
    uint64_t body = 0;  // bytes after the code and its length
    auto readLength = [&](size_t width, uint64_t& length) {
      if (!has(width)) return eof();
      length = loadBE(p_, width);
      p_ += width;
      return Error();
    };
    Error err;
    uint64_t n = 0;
    bool isSigned = false;
    if (code <= 0x7F || code >= 0xE0 || code == 0xC0 || code == 0xC2 || code == 0xC3) {
      // the code is the whole value
    } else if (code >= 0xA0 && code <= 0xBF) {
      body = code & 0x1F;
    } else if (code >= 0x90 && code <= 0x9F) {
      pending += code & 0x0F;
    } else if (code >= 0x80 && code <= 0x8F) {
      pending += 2 * (code & 0x0F);
    } else if (const size_t width = intWidth(code, isSigned)) {
      body = width;
    } else if (const size_t width = textLengthWidth(code)) {
      err = readLength(width, body);
    } else {
      switch (code) {
        case 0xCA: body = 4; break;
        case 0xCB: body = 8; break;
        case 0xD4: body = 2; break;  // fixext: type byte and data
        case 0xD5: body = 3; break;
        case 0xD6: body = 5; break;
        case 0xD7: body = 9; break;
        case 0xD8: body = 17; break;
        case 0xC7: case 0xC8: case 0xC9:  // ext: length, type byte, data
          err = readLength(size_t{1} << (code - 0xC7), body);
          // The type byte is not part of the stated length: length 3 leaves 4 bytes to step over.
          ++body;
          break;
        case 0xDC: case 0xDD:
          err = readLength(code == 0xDC ? 2 : 4, n);
          pending += n;
          break;
        case 0xDE: case 0xDF:
          err = readLength(code == 0xDE ? 2 : 4, n);
          // A pair is two values, the key and what it maps to.
          pending += 2 * n;
          break;
        default:
          // Of all the codes, just 0xC1 gets here.
          return Error(fmt::format("msgpack: invalid code 0x{:02x}", code));
      }
    }
    if (err) return err;
    // Checked before the cursor moves, so it cannot pass the end.
    if (!has(body)) return eof();
    p_ += body;
    // This also bounds pending by the bytes left, so nested headers with huge counts cannot make
    // it overflow.
    if (!has(pending)) return eof();  // each pending value takes a byte at least
  }
  return {};
}

}  // namespace hp::rpc::detail
