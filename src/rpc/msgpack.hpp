#pragma once
// MessagePack bodies of records (utils/record.hpp).
//
// Writing: a record is a map of all its fields in declaration order, keyed by
// field name; integers in their shortest form, doubles always as 0xCB, texts
// as str, an absent list or reference as nil and a list that exists as an
// array.
//
// Reading: a record takes nil (all zeros), a map (keys matched exactly;
// unknown keys skipped with their whole value) or an array with one element
// per field in order (an empty array gives all zeros). Integers take every
// integer form and nil; doubles also take float32 and integers; booleans take
// only true, false and nil; texts take str, bin and nil; lists take nil and
// arrays.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <msgpack/pack.hpp>

#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::rpc {
namespace detail {

// The stream msgpack's packer writes into.
struct StringSink {
  std::string& out;
  void write(const char* data, size_t size) { out.append(data, size); }
};

struct MsgPackWriter {
  explicit MsgPackWriter(std::string& out) : sink{out} {}
  StringSink sink;
  msgpack::packer<StringSink> pk{sink};
};

inline bool packText(MsgPackWriter& w, std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) return false;
  w.pk.pack_str(static_cast<uint32_t>(text.size()));
  w.pk.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
  return true;
}

// Always 0xCB and the 8 bytes: the packer's pack_double would write whole
// numbers as integers.
inline void packDouble(MsgPackWriter& w, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[9];
  buf[0] = static_cast<char>(0xCB);
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  w.sink.write(buf, sizeof buf);
}

// False when a length does not fit MessagePack's 32 bits.
template <class V>
bool packValue(MsgPackWriter& w, const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    v ? w.pk.pack_true() : w.pk.pack_false();
  } else if constexpr (std::is_same_v<V, int64_t>) {
    w.pk.pack_int64(v);
  } else if constexpr (std::is_same_v<V, double>) {
    packDouble(w, v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return packText(w, v);
  } else if constexpr (isList<V>) {
    if (v.IsNil()) {
      w.pk.pack_nil();
      return true;
    }
    if (v.size() > std::numeric_limits<uint32_t>::max()) return false;
    w.pk.pack_array(static_cast<uint32_t>(v.size()));
    for (const auto& element : v) {
      if (!packValue(w, element)) return false;
    }
  } else if constexpr (isSharedPtr<V>) {
    if (!v) {
      w.pk.pack_nil();
      return true;
    }
    return packValue(w, *v);
  } else {
    static_assert(Record<V>, "not a value a record can hold");
    w.pk.pack_map(FieldCount<V>());
    return !ForEachField(v, [&](std::string_view name, const auto& value, Omit) {
      return !packText(w, name) || !packValue(w, value);
    });
  }
  return true;
}

// A cursor over a MessagePack body. Each Read takes one whole value of its
// kind, nil giving the zero value; `field` names the field in messages.
class MsgPackReader {
 public:
  enum class Container { Nil, Array, Map };

  explicit MsgPackReader(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())), end_(p_ + data.size()) {}

  Error ReadBool(bool& v, std::string_view field);
  Error ReadInt(int64_t& v, std::string_view field);
  Error ReadFloat(double& v, std::string_view field);
  Error ReadText(std::string& v, std::string_view field);
  // A map key: str or bin, viewed in place.
  Error ReadKey(std::string_view& key);
  // The header of a record (nil, array or map when mapAllowed) or of a list
  // (nil or array); `size` is the number of elements or of pairs.
  Error ReadContainer(Container& kind, uint32_t& size, bool mapAllowed, std::string_view field);
  // Steps over one value with everything nested in it.
  Error Skip();
  // Takes a nil if one comes next.
  bool TakeNil() {
    if (p_ == end_ || *p_ != 0xC0) return false;
    ++p_;
    return true;
  }

 private:
  bool has(uint64_t n) const { return static_cast<uint64_t>(end_ - p_) >= n; }
  static Error eof();
  // A str or bin at the cursor, viewed in place; isText false (and nothing
  // taken) for any other code.
  Error readText(std::string_view& text, bool& isText);
  Error kindError(uint8_t code, std::string_view type, std::string_view field) const;
  const uint8_t* p_;
  const uint8_t* end_;
};

template <class V>
Error readValue(MsgPackReader& r, V& v, std::string_view field);

template <Record T>
Error readRecord(MsgPackReader& r, T& rec, std::string_view field) {
  MsgPackReader::Container kind;
  uint32_t size = 0;
  if (Error err = r.ReadContainer(kind, size, true, field)) return err;
  if (kind == MsgPackReader::Container::Nil || (kind == MsgPackReader::Container::Array && size == 0)) {
    rec = T{};
    return {};
  }
  Error err;
  if (kind == MsgPackReader::Container::Array) {
    if (size != FieldCount<T>()) {
      return Error(fmt::format("msgpack: array of {} elements for a record of {} fields{}{}", size, FieldCount<T>(),
                               field.empty() ? "" : " in field ", field));
    }
    ForEachField(rec, [&](std::string_view name, auto& member, Omit) {
      err = readValue(r, member, name);
      return bool(err);
    });
    return err;
  }
  for (uint32_t i = 0; i < size && !err; ++i) {
    std::string_view key;
    if ((err = r.ReadKey(key))) break;
    const bool known = ForEachField(rec, [&](std::string_view name, auto& member, Omit) {
      if (name != key) return false;
      err = readValue(r, member, name);
      return true;
    });
    if (!known) err = r.Skip();
  }
  return err;
}

template <class V>
Error readValue(MsgPackReader& r, V& v, std::string_view field) {
  if constexpr (std::is_same_v<V, bool>) {
    return r.ReadBool(v, field);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return r.ReadInt(v, field);
  } else if constexpr (std::is_same_v<V, double>) {
    return r.ReadFloat(v, field);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return r.ReadText(v, field);
  } else if constexpr (isList<V>) {
    MsgPackReader::Container kind;
    uint32_t size = 0;
    if (Error err = r.ReadContainer(kind, size, false, field)) return err;
    if (kind == MsgPackReader::Container::Nil) {
      v.Reset();
      return {};
    }
    v = V::MakeEmpty();
    v.reserve(size);  // ReadContainer checked that the body can hold them
    for (uint32_t i = 0; i < size; ++i) {
      if (Error err = readValue(r, v.emplace_back(), field)) return err;
    }
    return {};
  } else if constexpr (isSharedPtr<V>) {
    // nil is an absent reference here, not a zero record.
    if (r.TakeNil()) {
      v.reset();
      return {};
    }
    v = std::make_shared<typename V::element_type>();
    return readValue(r, *v, field);
  } else {
    static_assert(Record<V>, "not a value a record can hold");
    return readRecord(r, v, field);
  }
}

}  // namespace detail

// Writes the MessagePack of `value` into `out`, replacing what it held.
template <class T>
Error EncodeMsgPack(const T& value, std::string& out) {
  out.clear();
  if (out.capacity() < 256) out.reserve(256);  // one allocation for the usual small body
  detail::MsgPackWriter writer(out);
  if (detail::packValue(writer, value)) return {};
  out.clear();
  return Error("msgpack: text or list longer than 4294967295");
}

// Fills `value` from the MessagePack value at the start of `data`; bytes
// after it are ignored. An empty body gives "EOF".
template <class T>
Error DecodeMsgPack(std::string_view data, T& value) {
  if (data.empty()) return Error("EOF");
  detail::MsgPackReader reader(data);
  return detail::readValue(reader, value, "");
}

}  // namespace hp::rpc
