/*
 * Declares small records that list their members through Fields() and checks how the field walk
 * and the %v and %+v formats treat them, including an embedded base, a list and a shared pointer.
 * It then checks that List tells a list that was never filled from one that is merely empty.
 */
#include "utils/record.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/printf.hpp"

namespace hp {
namespace {

struct Pack {
  int64_t ItemId = 0;
  int64_t Count = 0;
  int64_t Day = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("ItemId", &Pack::ItemId), Field("Count", &Pack::Count), Field("Day", &Pack::Day)};
  }
};

struct Base {
  int64_t UserId = 0;
  std::string IpAddress;
  static constexpr auto Fields() { return std::tuple{Field("UserId", &Base::UserId), Field("IpAddress", &Base::IpAddress)}; }
};

struct Derived : Base {
  double Price = 0;
  bool On = false;
  List<Pack> Packs;
  std::shared_ptr<Pack> Ref;
  static constexpr auto Fields() {
    // The base is one entry here but stands for its own fields, so these five entries count as six
    // fields: two from Base and four from Derived.
    return std::tuple{Embed<Base>("Base"), Field("Price", &Derived::Price), Field("On", &Derived::On),
                      Field("Packs", &Derived::Packs), Field("Ref", &Derived::Ref)};
  }
};

TEST(Record, EmbeddedFieldsAreVisitedInPlace) {
  static_assert(FieldCount<Pack>() == 3);
  static_assert(FieldCount<Derived>() == 6);
  Derived d;
  std::vector<std::string> names;
  // The callback returns nothing, so the walk cannot be stopped and reaches every field.
  ForEachField(d, [&](std::string_view name, auto&, Omit) { names.emplace_back(name); });
  EXPECT_EQ(names, (std::vector<std::string>{"UserId", "IpAddress", "Price", "On", "Packs", "Ref"}));
}

TEST(Record, VisitingStopsWhenAsked) {
  Derived d;
  int visited = 0;
  // A callback that returns bool ends the walk with true. UserId gives false and IpAddress gives
  // true, so two fields are visited and Price is not reached.
  const bool stopped = ForEachField(d, [&](std::string_view name, auto&, Omit) {
    ++visited;
    return name == "IpAddress";
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(visited, 2);
}

TEST(Record, PrintsLikeTheSystemsMessages) {
  EXPECT_EQ(utils::Sprintf("%v", Pack{1001, 5, 0}), "{1001 5 0}");
  EXPECT_EQ(utils::Sprintf("%+v", Pack{1001, 5, 0}), "{ItemId:1001 Count:5 Day:0}");

  Derived d;
  d.UserId = 7;
  d.IpAddress = "1.2.3.4";
  d.Price = 1.5e6;
  d.On = true;
  d.Packs = {Pack{1, 2, 3}, Pack{4, 5, 6}};
  // Printing keeps the base as a nested group in its own braces, unlike the field walk, which
  // flattens it. The null pointer prints as <nil>; once set, it prints as & and the record it
  // points to.
  EXPECT_EQ(utils::Sprintf("%v", d), "{{7 1.2.3.4} 1.5e+06 true [{1 2 3} {4 5 6}] <nil>}");
  d.Ref = std::make_shared<Pack>(Pack{9, 8, 7});
  EXPECT_EQ(utils::Sprintf("%+v", d),
            "{Base:{UserId:7 IpAddress:1.2.3.4} Price:1.5e+06 On:true "
            "Packs:[{ItemId:1 Count:2 Day:3} {ItemId:4 Count:5 Day:6}] Ref:&{ItemId:9 Count:8 Day:7}}");
}

TEST(List, RemembersWhetherItWasEverFilled) {
  List<int64_t> fresh;
  EXPECT_TRUE(fresh.IsNil());
  EXPECT_TRUE(fresh.empty());

  List<int64_t> made = List<int64_t>::MakeEmpty();
  EXPECT_FALSE(made.IsNil());
  // Both lists have no elements, yet they differ, because equality also compares whether a list is
  // nil.
  EXPECT_NE(fresh, made);

  fresh.push_back(3);
  EXPECT_FALSE(fresh.IsNil());
  fresh.clear();
  EXPECT_FALSE(fresh.IsNil()) << "emptied, not absent";
  fresh.Reset();
  EXPECT_TRUE(fresh.IsNil());

  // Building from a vector counts as filling, even when the vector is empty.
  EXPECT_FALSE(List<int64_t>(std::vector<int64_t>{}).IsNil());
  EXPECT_FALSE((List<int64_t>{1, 2}).IsNil());
}

TEST(List, PrintsLikeAVector) {
  EXPECT_EQ(utils::Sprintf("%v", List<int64_t>{1, 2, 3}), "[1 2 3]");
  // Empty braces make a nil list, which prints like an empty one, so the text does not show the
  // difference.
  EXPECT_EQ(utils::Sprintf("%v", List<int64_t>{}), "[]");
  EXPECT_EQ(utils::Sprintf("%v", List<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(utils::Sprintf("%+v", List<Pack>{Pack{1, 2, 0}}), "[{ItemId:1 Count:2 Day:0}]");
}

}  // namespace
}  // namespace hp
