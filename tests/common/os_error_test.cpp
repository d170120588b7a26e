#include <gtest/gtest.h>

#include "common/os_error.hpp"

namespace helper {
namespace {

TEST(HresultForm, MapsWin32CodesAndFormats) {
  EXPECT_EQ(hresult_from_win32(5), 0x80070005u);
  EXPECT_EQ(hresult_from_win32(0), 0u);
  EXPECT_EQ(hresult_from_win32(0x80004005), 0x80004005u);  // already an HRESULT
  EXPECT_EQ(hresult_from_win32(0x12345678), 0x80075678u);
  EXPECT_EQ(hresult_text("Access is denied.\r\n", 0x80070005), "Access is denied. (0x80070005)");
  EXPECT_EQ(hresult_text("", 0x8007ABCD), "0x8007ABCD");
  EXPECT_EQ(hresult_text(" \r\n", 0x0000000A), "0x0000000A");
}

}  // namespace
}  // namespace helper
