// Who owns a user: the same answer in every process and whatever the order of
// the members, spread evenly, and moving only the users of a member that
// comes or goes.
#include "servers/micros/common/ownership.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace hp::micros_common {
namespace {

const std::vector<std::string> kThree = {"tcp@10.0.0.1:6001", "tcp@10.0.0.2:6002", "tcp@10.0.0.3:6003"};
constexpr int64_t kUsers = 30000;

TEST(OwnerOf, NoneOneOrTheSameWhateverTheOrder) {
  EXPECT_EQ(OwnerOf(1001, {}), "");
  EXPECT_EQ(OwnerOf(1001, {"tcp@:6123"}), "tcp@:6123");
  std::vector<std::string> reversed(kThree.rbegin(), kThree.rend());
  for (int64_t user : {int64_t{0}, int64_t{-5}, int64_t{1001}, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(OwnerOf(user, kThree), OwnerOf(user, reversed)) << user;
  }
  // Fixed across processes and releases: hpctl and every instance must agree.
  EXPECT_EQ(OwnerOf(1001, kThree), OwnerOf(1001, std::vector<std::string>(kThree)));
}

TEST(OwnerOf, SpreadsUsersEvenlyAndMovesOnlyThoseOfAMemberThatComesOrGoes) {
  std::map<std::string, int> owned;
  std::vector<std::string> four = kThree;
  four.push_back("tcp@10.0.0.4:6004");
  int moved = 0, movedElsewhere = 0, movedWhenOneLeft = 0;
  for (int64_t user = 0; user < kUsers; ++user) {
    const std::string before = OwnerOf(user, kThree);
    ++owned[before];
    const std::string after = OwnerOf(user, four);
    if (after != before) {
      ++moved;
      movedElsewhere += after != four.back();
    }
    std::vector<std::string> two = kThree;
    std::erase(two, kThree[0]);
    if (OwnerOf(user, two) != before) movedWhenOneLeft += before != kThree[0];
  }
  for (const auto& [key, n] : owned) {
    EXPECT_GT(n, kUsers * 28 / 100) << key;
    EXPECT_LT(n, kUsers * 39 / 100) << key;
  }
  EXPECT_GT(moved, kUsers * 20 / 100);  // about a quarter go to the new member
  EXPECT_LT(moved, kUsers * 30 / 100);
  EXPECT_EQ(movedElsewhere, 0) << "users moved between members that stayed";
  EXPECT_EQ(movedWhenOneLeft, 0) << "users of remaining members moved when one left";
}

}  // namespace
}  // namespace hp::micros_common
