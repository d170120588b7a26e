#include "strict_response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace reliability {
namespace {

TEST(StrictResponse, AcceptsOnlyTheFormTheHelperWrites) {
  const std::string ping = R"({"version":1,"id":"p","ok":true,"data":"ab","error":null})";
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"a string", ping, true},
      {"a list", R"({"version":1,"id":"l","ok":true,"data":["a","\n"],"error":null})", true},
      {"a failure", R"({"version":1,"id":"f","ok":false,"data":null,"error":{"code":"UNAUTHORIZED","message":"m"}})",
       true},
      {"a control character", R"({"version":1,"id":"c","ok":true,"data":"\u0001","error":null})", true},
      {"white space between members", R"({"version":1, "id":"p","ok":true,"data":"ab","error":null})", false},
      {"a line end after it", ping + "\n", false},
      {"a second document", ping + ping, false},
      {"members in another order", R"({"id":"p","version":1,"ok":true,"data":"ab","error":null})", false},
      {"a member more", R"({"version":1,"id":"p","ok":true,"data":"ab","error":null,"x":0})", false},
      {"an escape the helper does not write", R"({"version":1,"id":"\u0070","ok":true,"data":"ab","error":null})",
       false},
      {"an array instead of an object", R"([1,"p",true,"ab",null])", false},
      {"not a response", R"({"version":1,"id":"p"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_response(c.text).has_value(), c.accepted) << c.what;
  const auto read = strict_response(ping);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "p");
  EXPECT_EQ(std::get<std::string>(read->data), "ab");
}

}  // namespace
}  // namespace reliability
