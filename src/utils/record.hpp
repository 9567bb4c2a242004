#pragma once
// Records are plain structs that declare their fields once, in a static
// Fields() listing name, member and JSON omission rule in wire order:
//
//   struct ItemPack {
//     int64_t ItemId = 0;
//     ...
//     static constexpr auto Fields() {
//       return std::tuple{hp::Field("ItemId", &ItemPack::ItemId, hp::Omit::Empty), ...};
//     }
//   };
//
// That declaration drives JSON reading and writing (utils/json.hpp),
// MessagePack reading and writing (rpc/msgpack.hpp) and the "%v" / "%+v"
// text of the record. A record embedded in another (hp::Embed) is a public
// base class whose fields appear in place.
//
// Field values are bool, int64_t, double, std::string, hp::List of values,
// std::shared_ptr to a record (a reference that may be absent) or a record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/number.hpp"
#include "utils/printf.hpp"

namespace hp {

// When JSON leaves a field out. Empty: when it is 0, false, "", an empty or
// absent list or an absent reference. MessagePack always writes every field.
enum class Omit : uint8_t { Never, Empty };

template <class R, class M>
struct FieldDesc {
  std::string_view name;
  M R::*member;
  Omit omit;
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view name, M R::*member, Omit omit = Omit::Never) {
  return {name, member, omit};
}

// An embedded record: the base class B, whose fields take this place.
template <class B>
struct EmbedDesc {
  std::string_view name;  // shown only by "%+v"
};

template <class B>
constexpr EmbedDesc<B> Embed(std::string_view name) {
  return {name};
}

template <class T>
concept Record = std::is_class_v<T> && requires { T::Fields(); };

// A list that remembers whether it was ever filled: a fresh list is absent
// (JSON null, MessagePack nil); one built from elements, from an array on the
// wire or by MakeEmpty() exists even with no elements (JSON [], MessagePack
// 0x90). Adding an element makes it exist; clear() keeps it existing.
template <class T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  List() = default;
  List(std::initializer_list<T> items) : items_(items), made_(true) {}
  List(std::vector<T> items) : items_(std::move(items)), made_(true) {}
  static List MakeEmpty() {
    List list;
    list.made_ = true;
    return list;
  }

  bool IsNil() const { return !made_; }
  // Back to never filled.
  void Reset() {
    items_.clear();
    made_ = false;
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  void push_back(T item) {
    items_.push_back(std::move(item));
    made_ = true;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    made_ = true;
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  const std::vector<T>& vector() const { return items_; }

  bool operator==(const List&) const = default;

 private:
  std::vector<T> items_;
  bool made_ = false;
};

template <class T>
inline constexpr bool isList = false;
template <class T>
inline constexpr bool isList<List<T>> = true;

template <class T>
inline constexpr bool isSharedPtr = false;
template <class T>
inline constexpr bool isSharedPtr<std::shared_ptr<T>> = true;

namespace detail {

// Evaluated once, at compile time, per record type.
template <class T>
inline constexpr auto fieldsOf = T::Fields();

template <class T, class B>
using likeConst = std::conditional_t<std::is_const_v<T>, const B, B>;

template <class F, class... A>
constexpr bool callStops(F& f, A&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, A...>>) {
    f(std::forward<A>(args)...);
    return false;
  } else {
    return f(std::forward<A>(args)...);
  }
}

template <class D>
struct descCount : std::integral_constant<size_t, 1> {};

}  // namespace detail

// Calls f(name, member, omit) for each field of `rec` in declaration order,
// embedded fields in place. f may return bool: true stops the walk, and
// ForEachField then returns true.
template <class T, class F>
constexpr bool ForEachField(T& rec, F&& f);

namespace detail {

template <class T, class F, class R, class M>
constexpr bool visitDesc(T& rec, const FieldDesc<R, M>& d, F& f) {
  return callStops(f, d.name, rec.*d.member, d.omit);
}

template <class T, class F, class B>
constexpr bool visitDesc(T& rec, const EmbedDesc<B>&, F& f) {
  return ForEachField(static_cast<likeConst<T, B>&>(rec), f);
}

}  // namespace detail

template <class T, class F>
constexpr bool ForEachField(T& rec, F&& f) {
  return std::apply([&](const auto&... d) { return (detail::visitDesc(rec, d, f) || ...); },
                    detail::fieldsOf<std::remove_const_t<T>>);
}

// The number of fields, embedded ones counted in place.
template <Record T>
constexpr size_t FieldCount() {
  using Fields = std::remove_const_t<decltype(detail::fieldsOf<T>)>;
  return []<size_t... I>(std::index_sequence<I...>) {
    return (size_t{0} + ... + detail::descCount<std::tuple_element_t<I, Fields>>::value);
  }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

namespace detail {

template <class B>
struct descCount<EmbedDesc<B>> : std::integral_constant<size_t, FieldCount<B>()> {};

// The "%v" text (plus: "%+v", field names before values): records as
// {a b c}, lists as [a b c], texts as they are, absent references as <nil>.
template <class V>
void printValue(std::string& out, const V& v, bool plus);
template <Record T>
void printRecord(std::string& out, const T& rec, bool plus);

template <class T, class R, class M>
void printDesc(std::string& out, const T& rec, const FieldDesc<R, M>& d, bool plus) {
  printValue(out, rec.*d.member, plus);
}

// Embedded fields print as a record of their own, as they are declared.
template <class T, class B>
void printDesc(std::string& out, const T& rec, const EmbedDesc<B>&, bool plus) {
  printRecord(out, static_cast<const B&>(rec), plus);
}

template <Record T>
void printRecord(std::string& out, const T& rec, bool plus) {
  out += '{';
  bool first = true;
  auto printOne = [&](const auto& d) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += d.name;
      out += ':';
    }
    printDesc(out, rec, d, plus);
  };
  std::apply([&](const auto&... d) { (printOne(d), ...); }, fieldsOf<T>);
  out += '}';
}

template <class V>
void printValue(std::string& out, const V& v, bool plus) {
  if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<V>) {
    const fmt::format_int text(v);
    out.append(text.data(), text.size());
  } else if constexpr (std::is_floating_point_v<V>) {
    utils::AppendFloat(out, v, utils::FloatStyle::Print);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (Record<V>) {
    printRecord(out, v, plus);
  } else if constexpr (isList<V>) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      printValue(out, v[i], plus);
    }
    out += ']';
  } else if constexpr (isSharedPtr<V>) {
    if (!v) {
      out += "<nil>";
    } else {
      out += '&';
      printValue(out, *v, plus);
    }
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

struct PlusFormatter : utils::PlusFlag {
  template <class V, class Ctx>
  auto print(const V& v, Ctx& ctx) const {
    std::string text;
    printValue(text, v, plus);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace detail
}  // namespace hp

// "%v" of a record prints {1001 5 0}; "%+v" prints {ItemId:1001 Count:5 Day:0}.
template <hp::Record T>
struct fmt::formatter<T> : hp::detail::PlusFormatter {
  template <class Ctx>
  auto format(const T& rec, Ctx& ctx) const {
    return print(rec, ctx);
  }
};

// [1 2 3]; an absent list prints [].
template <class T>
struct fmt::formatter<hp::List<T>> : hp::detail::PlusFormatter {
  template <class Ctx>
  auto format(const hp::List<T>& list, Ctx& ctx) const {
    return print(list, ctx);
  }
};

// &{...} for a present reference, <nil> for an absent one.
template <hp::Record T>
struct fmt::formatter<std::shared_ptr<T>> : hp::detail::PlusFormatter {
  template <class Ctx>
  auto format(const std::shared_ptr<T>& ptr, Ctx& ctx) const {
    return print(ptr, ctx);
  }
};
