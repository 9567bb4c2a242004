/*
 * Pins the JSON and printf-style text of a shop request and the decoding of a shop item. Texts are
 * compared whole, so a change in field order, defaults or escaping fails here. WriteJSON and
 * ReadJSON return an error that tests false on success.
 */
#include "servers/coreservice/client/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "servers/coreservice/shop/records.hpp"
#include "utils/json.hpp"
#include "utils/printf.hpp"

namespace hp::coreservice::client {
namespace {

TEST(Shop_req, ProductQueryBody) {
  Shop_req req;
  req.UserId = 0;
  req.ShopType = 0;
  req.ProductID = "p";
  std::string out;
  ASSERT_FALSE(utils::WriteJSON(req, out));
  // Zero and empty fields are still written, and a list that was never set becomes null, not [].
  EXPECT_EQ(out,
            R"({"UserId":0,"IpAddress":"","Currency":"","ShopType":0,"ProductID":"p","ProductIDs":null,"Num":0,"PartnerId":0,"Price":0})");
}

TEST(Shop_req, EscapesMarkupAndLineSeparators) {
  Shop_req req;
  req.UserId = 1001;
  req.ProductID = "a&b<c>\xE2\x80\xA8\xE2\x80\xA9";
  req.ProductIDs = {"x", "y"};
  req.Price = 12.5;
  std::string out;
  ASSERT_FALSE(utils::WriteJSON(req, out));
  EXPECT_EQ(out,
            R"({"UserId":1001,"IpAddress":"","Currency":"","ShopType":0,"ProductID":"a\u0026b\u003cc\u003e\u2028\u2029",)"
            R"("ProductIDs":["x","y"],"Num":0,"PartnerId":0,"Price":12.5})");

  Shop_req back;
  ASSERT_FALSE(utils::ReadJSON(out, back));
  EXPECT_EQ(back, req);
}

TEST(Shop_req, PrintsTheEmbeddedRecordNested) {
  Shop_req req;
  req.UserId = 7;
  req.ProductID = "p";
  // "{7 }" is the base record with an empty IpAddress; the empty Currency leaves the two spaces
  // after it.
  EXPECT_EQ(utils::Sprintf("%v", req), "{{7 }  0 p [] 0 0 0}");
  EXPECT_EQ(utils::Sprintf("%+v", req),
            "{Request_base:{UserId:7 IpAddress:} Currency: ShopType:0 ProductID:p ProductIDs:[] Num:0 PartnerId:0 Price:0}");
}

TEST(Shop_Item, ProductAnswerDecodesWhole) {
  shop::Shop_Item item;
  ASSERT_FALSE(utils::ReadJSON(
      R"({"ProductId":"p","ProductName":"Gift","Price":0.99,"ShowPrice":1.99,"PayType":1,"ShopType":0,"IsHot":1,)"
      R"("Bonus":0,"Extra":[{"ItemId":5,"Count":2}],"Status":1,"Sort":3,"AnimationType":0,"UserType":0,"IsBottom":0,)"
      R"("ProductDesc":"d","NewField":true})",
      item));
  EXPECT_EQ(item.Price, 0.99);
  // The JSON gives two members of the pack, so the third stays 0; the unknown NewField is skipped
  // without an error.
  EXPECT_EQ(item.Extra, (List<shop::ItemPack>{shop::ItemPack{5, 2, 0}}));
  EXPECT_EQ(item.Sort, 3);

  shop::Shop_Item bad;
  // A number in quotes is refused, not converted.
  EXPECT_TRUE(utils::ReadJSON(R"({"Price":"0.99"})", bad));
}

}  // namespace
}  // namespace hp::coreservice::client
