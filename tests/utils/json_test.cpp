/*
 * Checks how records that describe themselves through a static Fields() tuple are written as JSON
 * and read back. WriteJSON and ReadJSON return an Error that is true on failure, so ASSERT_FALSE
 * around a call means it succeeded. Most writing tests go through toJSON, which expects success,
 * while reading fills a record that already exists. Nil lists and empty lists are kept apart in
 * both directions.
 */
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace hp::utils {
namespace {

// N is left out when it is zero, so a default Inner is written as {} and not as {"N":0}.
struct Inner {
  int64_t N = 0;
  static constexpr auto Fields() { return std::tuple{Field("N", &Inner::N, Omit::Empty)}; }
  bool operator==(const Inner&) const = default;
};

// Has one member of each supported kind and omits none, so a default Sample shows how every kind
// looks when empty.
struct Sample {
  std::string Text;
  int64_t Int = 0;
  double Num = 0;
  bool Flag = false;
  List<int64_t> Ids;
  List<Inner> Inners;
  std::shared_ptr<Inner> Ref;
  Inner Nested;
  static constexpr auto Fields() {
    return std::tuple{Field("Text", &Sample::Text), Field("Int", &Sample::Int),      Field("Num", &Sample::Num),
                      Field("Flag", &Sample::Flag), Field("Ids", &Sample::Ids),      Field("Inners", &Sample::Inners),
                      Field("Ref", &Sample::Ref),   Field("Nested", &Sample::Nested)};
  }
};

// Two fields whose names differ only in letter case.
struct TwoCases {
  int64_t ID = 0;
  int64_t Id = 0;
  // ID is listed first on purpose: a key that matches neither name exactly goes to the first field
  // that fits in any letter case.
  static constexpr auto Fields() { return std::tuple{Field("ID", &TwoCases::ID), Field("Id", &TwoCases::Id)}; }
};

struct Omitting {
  std::string S;
  int64_t I = 0;
  double D = 0;
  bool B = false;
  List<int64_t> L;
  std::shared_ptr<Inner> P;
  static constexpr auto Fields() {
    return std::tuple{Field("S", &Omitting::S, Omit::Empty), Field("I", &Omitting::I, Omit::Empty),
                      Field("D", &Omitting::D, Omit::Empty), Field("B", &Omitting::B, Omit::Empty),
                      Field("L", &Omitting::L, Omit::Empty), Field("P", &Omitting::P, Omit::Empty)};
  }
};

// A failed write is recorded as a test failure, but the function still returns, so the caller's
// comparison runs as well.
template <class T>
std::string toJSON(const T& value, JSONEscape escape = JSONEscape::HTML) {
  std::string out;
  Error err = WriteJSON(value, out, escape);
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(WriteJSON, CompactInDeclarationOrder) {
  Sample s;
  s.Text = "hi";
  s.Int = -42;
  s.Num = 0.99;
  s.Flag = true;
  s.Ids = {1, 2};
  // An Inner whose only field is omitted still takes its place in the list as {}.
  s.Inners = {Inner{0}, Inner{3}};
  s.Ref = std::make_shared<Inner>(Inner{5});
  EXPECT_EQ(toJSON(s),
            R"({"Text":"hi","Int":-42,"Num":0.99,"Flag":true,"Ids":[1,2],"Inners":[{},{"N":3}],"Ref":{"N":5},"Nested":{}})");
  // Nil lists and null references are written as null, while a record held by value is always an
  // object.
  EXPECT_EQ(toJSON(Sample{}),
            R"({"Text":"","Int":0,"Num":0,"Flag":false,"Ids":null,"Inners":null,"Ref":null,"Nested":{}})");
}

TEST(WriteJSON, AbsentAndEmptyListsDiffer) {
  Sample s;
  // MakeEmpty gives a list that is present but has no elements, written as []. Inners is left at
  // its default, which is nil.
  s.Ids = List<int64_t>::MakeEmpty();
  EXPECT_NE(toJSON(s).find(R"("Ids":[],"Inners":null)"), std::string::npos) << toJSON(s);
}

TEST(WriteJSON, OmitsEmptyValuesWhereDeclared) {
  EXPECT_EQ(toJSON(Omitting{}), "{}");
  Omitting o;
  o.L = List<int64_t>::MakeEmpty();  // empty still counts as empty
  // Negative zero compares equal to zero, so it is omitted too.
  o.D = -0.0;
  EXPECT_EQ(toJSON(o), "{}");
  // P points to an Inner that is itself empty, yet it is written as {}: for a reference only null
  // counts as empty.
  o = Omitting{"a", 1, 0.5, true, {7}, std::make_shared<Inner>()};
  EXPECT_EQ(toJSON(o), R"({"S":"a","I":1,"D":0.5,"B":true,"L":[7],"P":{}})");
}

TEST(WriteJSON, EscapesTexts) {
  struct Case {
    std::string in;
    std::string html;    // code 1
    std::string noHtml;  // code 5
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"", R"("\u0000\u0001\u001f)" "\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"",
       "\"h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      // Each byte outside valid UTF-8 becomes one replacement character.
      {"a\xFF" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},           // cut short
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},           // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  // The two modes differ only for <, > and &, as in the first row. The line separators U+2028 and
  // U+2029 are escaped in both.
  for (const Case& c : cases) {
    EXPECT_EQ(toJSON(c.in), c.html);
    EXPECT_EQ(toJSON(c.in, JSONEscape::None), c.noHtml);
  }
}

TEST(WriteJSON, NumbersInShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {6, "6"}, {0.99, "0.99"}, {12.5, "12.5"}, {1000000, "1000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {-0.5, "-0.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(toJSON(value), text);
  // The lowest integer is written as a subtraction because 9223372036854775808 without its sign
  // does not fit in int64_t.
  EXPECT_EQ(toJSON(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
}

TEST(WriteJSON, RefusesNonFiniteNumbersAndLeavesOutputAlone) {
  Sample s;
  s.Num = std::nan("");
  // Text and Int come before Num, so a writer that appended directly to out would leave half a
  // record behind when it reached the bad number.
  std::string out = "kept";
  EXPECT_TRUE(WriteJSON(s, out));
  EXPECT_EQ(out, "kept");
  s.Num = INFINITY;
  EXPECT_TRUE(WriteJSON(s, out));
}

TEST(ReadJSON, FillsNamedFieldsAndLeavesTheRest) {
  Sample s;
  // The keys int, TEXT and the inner n match in another letter case, and the unknown key is
  // skipped with everything nested in it. Fields that are not mentioned keep the values they had.
  ASSERT_FALSE(ReadJSON(R"({"int":5,"TEXT":"x","unknown":{"deep":[1,{"a":null}]},"Nested":{"n":2},"Num":3})", s));
  EXPECT_EQ(s.Int, 5);
  EXPECT_EQ(s.Text, "x");
  EXPECT_EQ(s.Num, 3.0);
  EXPECT_EQ(s.Nested.N, 2);
  EXPECT_FALSE(s.Flag);
  EXPECT_TRUE(s.Ids.IsNil());
  EXPECT_EQ(s.Ref, nullptr);
}

TEST(ReadJSON, KeepsNullApartFromEmptyArrays) {
  Sample s;
  // A null for a text or an integer is accepted as well and does not fail the read.
  ASSERT_FALSE(ReadJSON(R"({"Ids":[],"Inners":null,"Ref":{"N":1},"Text":null,"Int":null})", s));
  EXPECT_FALSE(s.Ids.IsNil());
  EXPECT_TRUE(s.Inners.IsNil());
  ASSERT_NE(s.Ref, nullptr);
  EXPECT_EQ(s.Ref->N, 1);
  EXPECT_EQ(toJSON(s).find(R"("Ids":[],"Inners":null)") != std::string::npos, true);

  // The same record is read into again: null replaces the list and the reference that the first
  // read had set, unlike a missing key.
  ASSERT_FALSE(ReadJSON(R"({"Ids":null,"Ref":null})", s));
  EXPECT_TRUE(s.Ids.IsNil());
  EXPECT_EQ(s.Ref, nullptr);
}

TEST(ReadJSON, ExactKeyWinsOverOtherLetterCase) {
  TwoCases t;
  // "Id" comes first in the text; without the preference for exact names it would land in ID, the
  // first field that fits.
  ASSERT_FALSE(ReadJSON(R"({"Id":1,"ID":2})", t));
  EXPECT_EQ(t.Id, 1);
  EXPECT_EQ(t.ID, 2);
  TwoCases u;
  ASSERT_FALSE(ReadJSON(R"({"id":3})", u));  // no exact match: the first field in any case
  EXPECT_EQ(u.ID, 3);
  EXPECT_EQ(u.Id, 0);
}

TEST(ReadJSON, LaterKeyForTheSameFieldWins) {
  Sample s;
  // Position in the text decides, even though the earlier key matched exactly and the later one
  // only in another case.
  ASSERT_FALSE(ReadJSON(R"({"Int":1,"int":2})", s));
  EXPECT_EQ(s.Int, 2);
}

TEST(ReadJSON, InvalidUTF8InTextsBecomesReplacementCharacter) {
  Sample s;
  // The literal is split after \xFF because b is a hex digit and would otherwise be read as part
  // of the escape.
  ASSERT_FALSE(ReadJSON("{\"Text\":\"a\xFF" "b\"}", s));
  EXPECT_EQ(s.Text, "a\xEF\xBF\xBD" "b");
}

TEST(ReadJSON, ValueOfTheWrongKindIsAnError) {
  struct Case {
    const char* json;
    const char* error;  // a part of the message
  };
  // An integer field refuses 1e2 although it equals 100, and the limits are tried one step outside
  // the range. A bad list element is reported under the name of the list with the type of the
  // element, a bad field of an inner record under its own name. Broken or missing JSON gives a
  // message that starts with "json: ".
  const Case cases[] = {
      {R"({"Int":"5"})", "string into field Int of type integer"},
      {R"({"Int":1.5})", "number 1.5 into field Int of type integer"},
      {R"({"Int":1e2})", "field Int of type integer"},
      {R"({"Int":9223372036854775808})", "number 9223372036854775808 into field Int"},
      {R"({"Int":-9223372036854775809})", "field Int of type integer"},
      {R"({"Int":true})", "boolean into field Int"},
      {R"({"Num":"1"})", "string into field Num of type number"},
      {R"({"Num":1e999})", "number overflow"},
      {R"({"Flag":1})", "number 1 into field Flag of type boolean"},
      {R"({"Text":5})", "number 5 into field Text of type text"},
      {R"({"Ids":{}})", "object into field Ids of type list"},
      {R"({"Ids":[1,"2"]})", "string into field Ids of type integer"},
      {R"({"Inners":[{"N":"x"}]})", "string into field N of type integer"},
      {R"({"Nested":[]})", "array into field Nested of type record"},
      {R"([1])", "array as a value of type record"},
      {R"({"Int":1)", "json: "},
      {"", "json: "},
  };
  for (const Case& c : cases) {
    Sample s;
    Error err = ReadJSON(c.json, s);
    ASSERT_TRUE(err) << c.json;
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.json << " -> " << err.message();
  }
}

TEST(ReadJSON, LargestIntegersFit) {
  Sample s;
  ASSERT_FALSE(ReadJSON(R"({"Int":9223372036854775807})", s));
  EXPECT_EQ(s.Int, 9223372036854775807);
  ASSERT_FALSE(ReadJSON(R"({"Int":-9223372036854775808})", s));
  EXPECT_EQ(s.Int, -9223372036854775807 - 1);
  // This is 2^64 - 1, too large for Int but accepted for a double, which rounds it to 2^64. The
  // expected literal rounds the same way, so the two are equal.
  ASSERT_FALSE(ReadJSON(R"({"Num":18446744073709551615})", s));
  EXPECT_EQ(s.Num, 18446744073709551615.0);
}

TEST(ReadJSON, TopLevelListsAndReferences) {
  List<Inner> list;
  // A null element becomes a default Inner, since a record held by value cannot be absent. In the
  // list of references below, it stays a null pointer and is written as null again.
  ASSERT_FALSE(ReadJSON(R"([{"n":1},null,{}])", list));
  EXPECT_EQ(list, (List<Inner>{Inner{1}, Inner{0}, Inner{0}}));

  List<std::shared_ptr<Inner>> refs;
  ASSERT_FALSE(ReadJSON(R"([null,{"N":4}])", refs));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], nullptr);
  EXPECT_EQ(refs[1]->N, 4);
  EXPECT_EQ(toJSON(refs), R"([null,{"N":4}])");
}

}  // namespace
}  // namespace hp::utils
