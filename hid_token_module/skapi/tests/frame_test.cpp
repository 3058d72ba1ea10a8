// What every smart-key call shares: the status-word and algorithm tables, handles and their lookup.
#include "skapi_fixture.h"

namespace {

using namespace skapi;
using namespace hidtest;

TEST(SkapiFrame, StatusWordMap) {
  const struct {
    int sw;
    uint32_t result;
  } rows[] = {
      {0x9000, 0},          {0x6581, 0x0A000002}, {0x6A86, 0x0A000002}, {0x6E00, 0x0A000002},
      {0x6700, 0x0A000010}, {0x6982, 0x0A00002D}, {0x6983, 0x0A000025}, {0x6984, 0x0A000011},
      {0x6A80, 0x0A000006}, {0x6A84, 0x0A000030}, {0x6A88, 0x0A00002E}, {0x6A8B, 0x0A00002E},
      {0x6A89, 0x0A00002C}, {0x6A8C, 0x0A00001B}, {0x6A95, 0x0A00001B}, {0x6A91, 0x0B000035},
      {0x6A94, 0x0B000035}, {0x6A92, 0x0A00002F}, {0x6A93, 0x0A000031}, {0x6A96, 0x0A00001C},
      {0x6A98, 0x0A00001A}, {0x6A9A, 0x0B000038}, {0x6B00, 0x0B000034}, {0x6E01, 0x0A000020},
      {0x6E02, 0x0B000036}, {0x6F01, 0x0B000039}, {0x6F0D, 0x0B000039}, {0x6F02, 0x0B000040},
      {0x6F0C, 0x0B000040}, {0x6F09, 0x0C000001}, {0x6F0A, 0x0C000002}, {0x6F0B, 0x0C000003},
      {0x6A87, 0x0A000001}, {0x63C2, 0x0A000001}, {0x8003, 0x0A000001},
  };
  // The last three rows share the general code 0x0A000001. 63C2 is among them because the map does
  // not read the count of tries; gm_DevAuth answers that itself.
  for (const auto& row : rows) EXPECT_EQ(map_status_word(row.sw), row.result) << std::hex << row.sw;
  EXPECT_STREQ(result_name(0x0A000030), "SAR_NO_ROOM");
}

TEST(SkapiFrame, AlgorithmTables) {
  // Two different ids, 0x2001 and 1, lead to 0x80000241, while 0x401 comes back unchanged.
  EXPECT_EQ(gm_MapAlgId(0x2001), 0x80000241u);
  EXPECT_EQ(gm_BlockSize(0x80000241), 8u);
  EXPECT_EQ(gm_KeyLength(0x80000241), 24u);
  EXPECT_EQ(gm_MapAlgId(1), 0x80000241u);
  EXPECT_EQ(gm_MapAlgId(0x401), 0x401u);
  EXPECT_EQ(gm_CheckAlgId(0x401), 0);
  EXPECT_EQ(gm_CheckAlgId(0x103), 1);
  EXPECT_EQ(gm_KeyLength(0x80000221), 16u);
  EXPECT_EQ(gm_KeyLength(0x80000141), 32u);
  EXPECT_EQ(gm_KeyLength(0x401), 16u);
  EXPECT_EQ(gm_BlockSize(0x80000111), 16u);
  // Goes through 4096 ids in each of the two ranges, so that an id added to or lost from the
  // accepted set changes the total of 27.
  int accepted = 0;
  for (uint32_t id = 0; id < 0x1000; ++id) accepted += gm_CheckAlgId(id) == 0;
  for (uint32_t id = 0x80000000; id < 0x80001000; ++id) accepted += gm_CheckAlgId(id) == 0;
  EXPECT_EQ(accepted, 27);
  EXPECT_EQ(gm_MapHashAlg(4), 3u);
  EXPECT_EQ(gm_MapHashAlg(2), 2u);
}

TEST(SkapiFrame, FiltersRefuseWhatWouldOverflow) {
  // 248 characters is the longest device filter taken, and a label filter of 64 is refused. A
  // refusal leaves the device filter as it was, which the read-back checks.
  EXPECT_EQ(gm_SetDeviceFilter(std::string(249, 'a').c_str(), nullptr), 0x0A000006u);
  EXPECT_EQ(gm_SetDeviceFilter(nullptr, std::string(64, 'a').c_str()), 0x0A000006u);
  EXPECT_EQ(gm_DeviceFilter(), kDefaultDeviceFilter);
  EXPECT_EQ(gm_SetDeviceFilter(std::string(248, 'a').c_str(), ""), 0u);
  EXPECT_EQ(gm_DeviceFilter(), std::string(248, 'a'));
  EXPECT_EQ(gm_LabelFilter(), "*");
  // This test has no fixture to restore the filter, which outlives the test, so it is put back
  // here.
  EXPECT_EQ(gm_SetDeviceFilter(kDefaultDeviceFilter, nullptr), 0u);
}

class SkapiHandles : public SkapiTest {};

TEST_F(SkapiHandles, DeviceHandlesCountUpAndOthersAreLookedUp) {
  realToken("a", "token-a");
  const DEVHANDLE first = connect("token-a");
  EXPECT_GE(first, kFirstDeviceHandle);
  EXPECT_EQ(gm_DisConnectDev(first), 0u);
  EXPECT_EQ(gm_DisConnectDev(first), 0x0A000006u);
  const DEVHANDLE second = connect("token-a");
  // The number is one above the closed handle, not the same again, so a stale handle does not come
  // to mean the newer connection.
  EXPECT_EQ(second, first + 1);

  HAPPLICATION app = application(second);
  ASSERT_NE(app, 0u);
  EXPECT_EQ(gm_CloseApplication(app), 0u);
  // Cleared here so that the empty list at the end proves that none of the refused calls reached
  // the token.
  sim_->clearRequests("a");
  uint32_t retries = 0;
  EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "user-pin", &retries), 0x0A000005u);
  // Values that were never handles, including a device number, are refused too.
  EXPECT_EQ(gm_VerifyPIN(second, kUserPin, "user-pin", &retries), 0x0A000005u);
  EXPECT_EQ(gm_VerifyPIN(0xDEADBEEF, kUserPin, "user-pin", &retries), 0x0A000005u);
  EXPECT_EQ(gm_CloseContainer(app), 0x0A000005u);
  EXPECT_EQ(gm_CloseHandle(0), 0x0A000005u);
  EXPECT_TRUE(sim_->requests("a").empty());
  // An unknown device number gives 0x0A000006, unlike the 0x0A000005 of the application and
  // container handles above.
  EXPECT_EQ(gm_GetDevInfo(12345, nullptr), 0x0A000006u);
}

TEST_F(SkapiHandles, NamesLongerThanTheirRecordsAreRefused) {
  realToken("a", "token-a");
  const DEVHANDLE h = connect("token-a");
  DEVHANDLE other = 0;
  EXPECT_EQ(gm_ConnectDev(std::string(256, 'n').c_str(), &other), 0x0A000006u);
  EXPECT_EQ(gm_ConnectDev("", &other), 0x0A000006u);
  HAPPLICATION app = 0;
  EXPECT_EQ(gm_OpenApplication(h, std::string(32, 'x').c_str(), &app), 0x0A000006u);
  // The container and file calls get a valid application handle, so that the name is what they
  // refuse.
  app = application(h);
  HCONTAINER c = 0;
  EXPECT_EQ(gm_CreateContainer(app, std::string(40, 'c').c_str(), &c), 0x0A000006u);
  EXPECT_EQ(gm_OpenContainer(app, std::string(128, 'c').c_str(), &c), 0x0A000006u);
  // The same name of 32 characters gives 0x0A000009 on creation and 0x0A000006 on a query.
  EXPECT_EQ(gm_CreateFile(app, std::string(32, 'f').c_str(), 10, 0xFF, 0xFF), 0x0A000009u);
  EXPECT_EQ(gm_GetFileInfo(app, std::string(32, 'f').c_str(), nullptr), 0x0A000006u);
}

}  // namespace
