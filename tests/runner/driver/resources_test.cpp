// What the executable carries: its icon group, manifest and version.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "harness.h"
#include "win32/owners.hpp"

using namespace harness;

namespace {

#pragma pack(push, 2)
struct IconGroupEntry {
  BYTE width;
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
struct IconGroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
#pragma pack(pop)

class Resources : public testing::Test {
 protected:
  void SetUp() override {
    module_.reset(LoadLibraryExW(RunnerExecutable().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(module_);
  }

  std::string Resource(LPCWSTR name, LPCWSTR type) const {
    HRSRC found = FindResourceW(module_.get(), name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_.get(), found);
    return std::string(static_cast<const char*>(LockResource(loaded)), SizeofResource(module_.get(), found));
  }

  win32::UniqueLibrary module_;
};

TEST_F(Resources, IconGroup101HoldsEightPngImagesFrom16To256Pixels) {
  const std::string group = Resource(MAKEINTRESOURCEW(101), RT_GROUP_ICON);
  ASSERT_GE(group.size(), sizeof(IconGroupHeader));
  const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
  ASSERT_EQ(header->count, 8);
  ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + 8 * sizeof(IconGroupEntry));
  const auto* entries = reinterpret_cast<const IconGroupEntry*>(group.data() + sizeof(IconGroupHeader));
  const int sizes[] = {16, 20, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]);
    EXPECT_EQ(entries[i].bit_count, 32);
    const std::string image = Resource(MAKEINTRESOURCEW(entries[i].id), RT_ICON);
    ASSERT_EQ(image.size(), entries[i].bytes);
    ASSERT_GT(image.size(), 24u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // IHDR: width, height, 8 bits per channel, colour type 6 (RGBA).
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    EXPECT_EQ((bytes[16] << 24) | (bytes[17] << 16) | (bytes[18] << 8) | bytes[19], sizes[i]);
    EXPECT_EQ(bytes[24], 8);
    EXPECT_EQ(bytes[25], 6);
  }
  EXPECT_EQ(FindResourceW(module_.get(), MAKEINTRESOURCEW(102), RT_GROUP_ICON), nullptr);
}

TEST_F(Resources, ManifestAsksForPerMonitorV2AsInvokerAndNamesWindows7To10) {
  const std::string manifest = Resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_FALSE(manifest.empty());
  for (const char* expected : {">PerMonitorV2<", "level=\"asInvoker\"", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                               "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                               "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(manifest.find(expected), std::string::npos) << expected;
}

TEST_F(Resources, VersionNamesTheProduct) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(RunnerExecutable().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(RunnerExecutable().c_str(), 0, size, block.data()));
  wchar_t* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductName",
                             reinterpret_cast<void**>(&value), &length));
  EXPECT_EQ(std::wstring(value), L"CorviaTasvel");
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\OriginalFilename",
                             reinterpret_cast<void**>(&value), &length));
  EXPECT_EQ(std::wstring(value), L"CorviaTasvel.exe");
}

}  // namespace
