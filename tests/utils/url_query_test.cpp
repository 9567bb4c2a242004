#include "utils/url_query.hpp"

#include <gtest/gtest.h>

namespace hp::utils {
namespace {

struct RoundTrip {
  const char* stored;
  const char* encoded;
};

// Parsing then encoding a stored node value: what an update writes back
// (before it sets its own rates).
TEST(UrlQuery, ReencodesPairsSortedByKey) {
  const RoundTrip cases[] = {
      {"", ""},
      {"state=inactive&calls=1.00", "calls=1.00&state=inactive"},
      {"b=2&a=1", "a=1&b=2"},
      {"Z=1&a=1&_=1", "Z=1&_=1&a=1"},  // byte order: upper case, "_", lower case
      {"k=2&k=1", "k=2&k=1"},          // repeated keys keep their values' order
      {"a=x%20y&b=c+d", "a=x+y&b=c+d"},
      {"group=%e4%b8%ad", "group=%E4%B8%AD"},
      {"flag", "flag="},
      {"&&a=1&", "a=1"},
      {"a=%zz&b=1", "b=1"},  // a malformed pair is dropped, the rest kept
      {"a=1%", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeQuery(ParseQuery(c.stored)), c.encoded) << c.stored;
  }
}

TEST(UrlQuery, SettingRatesKeepsOtherKeys) {
  QueryValues values = ParseQuery("state=inactive&calls=1.00&connections=9&group=g1");
  values["calls"] = {"0.53"};
  values["connections"] = {"0.02"};
  EXPECT_EQ(EncodeQuery(values), "calls=0.53&connections=0.02&group=g1&state=inactive");
}

TEST(UrlQuery, Escapes) {
  EXPECT_EQ(QueryEscape("a b/c~-_.&="), "a+b%2Fc~-_.%26%3D");
  EXPECT_EQ(QueryUnescape("a+b%2Fc"), "a b/c");
  EXPECT_EQ(QueryUnescape("%4"), std::nullopt);

  EXPECT_EQ(PathEscape("services/highly_profitable/tcp@10.1.2.3:6437"), "services/highly_profitable/tcp@10.1.2.3:6437");
  EXPECT_EQ(PathEscape("a b?#%\xe4"), "a%20b%3F%23%25%E4");
  EXPECT_EQ(PathUnescape("tcp%4010.1.2.3%3A6437"), "tcp@10.1.2.3:6437");
  EXPECT_EQ(PathUnescape("a+b"), "a+b");
  EXPECT_EQ(PathUnescape("a%G1"), std::nullopt);
}

}  // namespace
}  // namespace hp::utils
