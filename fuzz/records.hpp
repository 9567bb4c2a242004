#pragma once
// The records that arrive as request and reply bodies, and a deep equality
// for them.
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "servers/coreservice/client/records.hpp"
#include "servers/coreservice/shop/records.hpp"
#include "servers/micros/dbengine/proto/records.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "servers/micros/platformconfig/proto/records.hpp"
#include "servers/micros/task/proto/records.hpp"
#include "utils/record.hpp"

namespace hp::fuzz {

namespace hpp = highly_profitable::proto;

// The service's own request and reply, its stored and configured records, and
// a few peers' records (one with an embedded base).
using BodyRecords = std::tuple<hpp::Request, hpp::Response, hpp::UserStageInfo, List<hpp::HighlyProfitable>,
                               hpp::UserStageTask, item_inventory::proto::Request_AddItems, dbengine::proto::Response,
                               task::proto::Request, task::proto::Response, platformconfig::proto::Response,
                               coreservice::client::Reply, coreservice::shop::Shop_Item, coreservice::client::Shop_req>;

// Calls check<T>(data) for the record type that `selector` picks.
template <template <class> class Check, class Data>
void ForRecordPicked(unsigned selector, Data data) {
  constexpr size_t n = std::tuple_size_v<BodyRecords>;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((selector % n == I ? Check<std::tuple_element_t<I, BodyRecords>>::Run(data) : void()), ...);
  }(std::make_index_sequence<n>{});
}

// How loosely two values may agree. MessagePack keeps everything, so it is
// compared strictly (doubles by their bits, an absent list unlike an empty
// one); JSON leaves empty lists out and writes -0 as 0, which reads back as
// an equal but different value.
enum class Equality { Strict, Json };

template <class V>
bool Same(const V& a, const V& b, Equality eq);

template <Record T>
bool SameRecord(const T& a, const T& b, Equality eq);

template <class T, class R, class M>
bool sameField(const T& a, const T& b, const FieldDesc<R, M>& d, Equality eq) {
  return Same(a.*d.member, b.*d.member, eq);
}

template <class T, class B>
bool sameField(const T& a, const T& b, const EmbedDesc<B>&, Equality eq) {
  return SameRecord(static_cast<const B&>(a), static_cast<const B&>(b), eq);
}

template <Record T>
bool SameRecord(const T& a, const T& b, Equality eq) {
  return std::apply([&](const auto&... d) { return (sameField(a, b, d, eq) && ...); }, detail::fieldsOf<T>);
}

template <class V>
bool Same(const V& a, const V& b, Equality eq) {
  if constexpr (std::is_same_v<V, double>) {
    if (eq == Equality::Json) return a == b;
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else if constexpr (isList<V>) {
    if (eq == Equality::Strict && a.IsNil() != b.IsNil()) return false;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i], eq)) return false;
    }
    return true;
  } else if constexpr (isSharedPtr<V>) {
    if (!a || !b) return !a && !b;
    return Same(*a, *b, eq);
  } else if constexpr (Record<V>) {
    return SameRecord(a, b, eq);
  } else {
    return a == b;
  }
}

}  // namespace hp::fuzz
