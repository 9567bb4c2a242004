#pragma once
// JSON of records (utils/record.hpp) and of their values.
//
// Writing is compact, fields in declaration order under their own names,
// honouring each field's omission rule; an absent list or reference is null.
// Texts escape '"', '\\' and control characters, U+2028 and U+2029, and
// (unless told not to) '<', '>' and '&' as \u003c, \u003e and \u0026; each
// byte that is not part of valid UTF-8 becomes \ufffd. Numbers take their
// shortest form that reads back to the same value.
//
// Reading matches keys to field names in any letter case (an exact match
// wins), ignores unknown keys and leaves missing fields as they were; null
// leaves a value as it was, except that it makes a list or reference absent.
// A value of the wrong kind for its field is an error naming the field.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::utils {

enum class JSONEscape { HTML, None };

namespace detail {

using JSONValue = nlohmann::ordered_json;

void appendJSONString(std::string& out, std::string_view text, JSONEscape escape);
// False for NaN and infinities, which JSON cannot carry.
bool appendJSONNumber(std::string& out, double v);
void appendJSONNumber(std::string& out, int64_t v);

template <class V>
bool isEmpty(const V& v) {
  if constexpr (Record<V>) {
    return false;
  } else if constexpr (std::is_same_v<V, std::string> || isList<V>) {
    return v.empty();
  } else if constexpr (isSharedPtr<V>) {
    return !v;
  } else {
    return v == V{};
  }
}

template <class V>
bool writeValue(std::string& out, const V& v, JSONEscape escape) {
  if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<V, int64_t>) {
    appendJSONNumber(out, v);
  } else if constexpr (std::is_same_v<V, double>) {
    return appendJSONNumber(out, v);
  } else if constexpr (std::is_same_v<V, std::string>) {
    appendJSONString(out, v, escape);
  } else if constexpr (isList<V>) {
    if (v.IsNil()) {
      out += "null";
      return true;
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (!writeValue(out, v[i], escape)) return false;
    }
    out += ']';
  } else if constexpr (isSharedPtr<V>) {
    if (!v) {
      out += "null";
      return true;
    }
    return writeValue(out, *v, escape);
  } else {
    static_assert(Record<V>, "not a value a record can hold");
    out += '{';
    bool first = true;
    const bool stopped = ForEachField(v, [&](std::string_view name, const auto& value, Omit omit) {
      if (omit == Omit::Empty && isEmpty(value)) return false;
      if (!first) out += ',';
      first = false;
      out += '"';
      out += name;  // field names are plain identifiers
      out += "\":";
      return !writeValue(out, value, escape);
    });
    if (stopped) return false;
    out += '}';
  }
  return true;
}

Error parseJSON(std::string_view text, JSONValue& doc);
Error readBool(const JSONValue& j, bool& v, std::string_view field);
Error readInt(const JSONValue& j, int64_t& v, std::string_view field);
Error readFloat(const JSONValue& j, double& v, std::string_view field);
Error readString(const JSONValue& j, std::string& v, std::string_view field);
Error kindError(const JSONValue& j, std::string_view type, std::string_view field);
bool equalFold(std::string_view a, std::string_view b);

template <class V>
Error readValue(const JSONValue& j, V& v, std::string_view field);

template <Record T>
Error readRecord(const JSONValue& j, T& rec, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_object()) return kindError(j, "record", field);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    Error err;
    auto readFieldWhere = [&](auto matches) {
      return ForEachField(rec, [&](std::string_view name, auto& member, Omit) {
        if (!matches(name)) return false;
        err = readValue(it.value(), member, name);
        return true;
      });
    };
    // An exact match wins over one in another letter case; unknown keys are ignored.
    if (!readFieldWhere([&](std::string_view name) { return name == key; })) {
      readFieldWhere([&](std::string_view name) { return equalFold(name, key); });
    }
    if (err) return err;
  }
  return {};
}

template <class V>
Error readValue(const JSONValue& j, V& v, std::string_view field) {
  if constexpr (std::is_same_v<V, bool>) {
    return readBool(j, v, field);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return readInt(j, v, field);
  } else if constexpr (std::is_same_v<V, double>) {
    return readFloat(j, v, field);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return readString(j, v, field);
  } else if constexpr (isList<V>) {
    if (j.is_null()) {
      v.Reset();
      return {};
    }
    if (!j.is_array()) return kindError(j, "list", field);
    v = V::MakeEmpty();
    v.reserve(j.size());
    for (const JSONValue& element : j) {
      if (Error err = readValue(element, v.emplace_back(), field)) return err;
    }
    return {};
  } else if constexpr (isSharedPtr<V>) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    v = std::make_shared<typename V::element_type>();
    return readValue(j, *v, field);
  } else {
    static_assert(Record<V>, "not a value a record can hold");
    return readRecord(j, v, field);
  }
}

}  // namespace detail

// Appends the JSON of `value` to `out`. Fails only for a NaN or infinite
// number, leaving `out` as it was.
template <class T>
Error WriteJSON(const T& value, std::string& out, JSONEscape escape = JSONEscape::HTML) {
  const size_t start = out.size();
  if (detail::writeValue(out, value, escape)) return {};
  out.resize(start);
  return Error("json: unsupported value: NaN or infinite number");
}

// Fills `value` from one JSON text.
template <class T>
Error ReadJSON(std::string_view text, T& value) {
  detail::JSONValue doc;
  if (Error err = detail::parseJSON(text, doc)) return err;
  return detail::readValue(doc, value, "");
}

}  // namespace hp::utils
