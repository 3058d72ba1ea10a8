// Devices through the smart-key API: listing and the label filter, connection, device information,
// the OEM area in pieces, device authentication and the device-event wait.
#include <future>
#include <thread>

#include "skapi_fixture.h"

namespace {

using namespace skapi;
using namespace hidtest;
using hidsim::Transport;

// Adds nothing to the base: SetUp there opens both filters, and TearDown frees the registry and
// puts the default filter back, so no token listed by one test is left for the next.
class SkapiDevices : public SkapiTest {};

TEST_F(SkapiDevices, EnumerationSizesNamesAndConnection) {
  uint32_t n = 99;
  // A null list asks only for the length; n starts at 99 so that the 0 below must have been
  // written by the call.
  EXPECT_EQ(gm_EnumDev(1, nullptr, &n), 0u);
  EXPECT_EQ(n, 0u);
  DEVHANDLE h = 0;
  EXPECT_EQ(gm_ConnectDev("nobody", &h), 0x0A000023u);

  realToken("a", "token-a", Transport::Report65);
  realToken("b", "token-b", Transport::Cdrom);
  EXPECT_EQ(gm_EnumDev(1, nullptr, &n), 0u);
  // The length query gives 66 as room for two tokens, while the refused fill below gives the exact
  // need: two names of 7 characters with a null each and one closing null, 8 + 8 + 1 = 17.
  EXPECT_EQ(n, 66u);
  char list[128];
  n = 5;
  EXPECT_EQ(gm_EnumDev(1, list, &n), 0x0A000020u);
  EXPECT_EQ(n, 17u);
  n = sizeof list;
  ASSERT_EQ(gm_EnumDev(1, list, &n), 0u);
  auto names = splitNames(list, n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"token-a", "token-b"}));

  // Connection works by name, also for a token the registry has not listed yet.
  realToken("c", "token-c", Transport::Report1093);
  ASSERT_EQ(gm_ConnectDev("token-c", &h), 0u);
  DEVINFO info;
  ASSERT_EQ(gm_GetDevInfo(h, &info), 0u);
  EXPECT_STREQ(info.label, "token-c");
  EXPECT_STREQ(info.manufacturer, "Velmorin Corp.");
  // Buffer 0x0420 at offset 224.
  EXPECT_EQ(info.max_buffer_size, 1024u);
  EXPECT_EQ(info.max_ecc_buffer_size, 955u);
  EXPECT_EQ(info.total_space, 0x20000u);
  EXPECT_EQ(gm_ConnectDev("nobody", &h), 0x0A000023u);

  uint8_t serial[64];
  uint32_t m = 0;
  EXPECT_EQ(gm_GetRawHWSN(h, nullptr, &m), 0u);
  EXPECT_EQ(m, 16u);
  m = 4;
  EXPECT_EQ(gm_GetRawHWSN(h, serial, &m), 0x0A000020u);
  EXPECT_EQ(m, 16u);
  EXPECT_EQ(gm_SetLabel(h, std::string(31, 'L').c_str()), 0u);
  EXPECT_EQ(gm_SetLabel(h, std::string(32, 'L').c_str()), 0x0A000006u);
}

TEST_F(SkapiDevices, LabelFilterDropsForeignTokens) {
  auto a = realToken("a", "token-a");
  auto b = realToken("b", "token-b");
  auto c = realToken("c", "token-c");
  // a carries "tovelin", b another label text, c none (its OEM area is FF).
  auto labelText = [](hidsim::TokenState& s, const std::string& text) {
    std::fill(s.device.oem.begin() + 128, s.device.oem.begin() + 256, 0);
    std::copy(text.begin(), text.end(), s.device.oem.begin() + 128);
  };
  a->withState([&](hidsim::TokenState& s) { labelText(s, "tovelin"); });
  b->withState([&](hidsim::TokenState& s) { labelText(s, "other"); });
  ASSERT_EQ(gm_SetDeviceFilter(nullptr, "tovelin"), 0u);
  char list[256];
  uint32_t n = sizeof list;
  ASSERT_EQ(gm_EnumDev(1, list, &n), 0u);
  auto names = splitNames(list, n);
  std::sort(names.begin(), names.end());
  // token-c stays because a token without label text passes the filter; only a different text is
  // dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"token-a", "token-c"}));
  DEVHANDLE h = 0;
  // The filter covers connection by name as well as listing.
  EXPECT_EQ(gm_ConnectDev("token-b", &h), 0x0A000023u);
  ASSERT_EQ(gm_SetDeviceFilter(nullptr, "*"), 0u);
  n = sizeof list;
  ASSERT_EQ(gm_EnumDev(1, list, &n), 0u);
  EXPECT_EQ(splitNames(list, n).size(), 3u);
}

TEST_F(SkapiDevices, OemAreaInPiecesOfTheCommandDataSize) {
  hidsim::FirmwareConfig config;
  config.bufferSize = 0x0120;  // 256 bytes a command
  realToken("a", "token-a", Transport::Report65, config);
  const DEVHANDLE h = connect("token-a");
  Bytes data(500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  // Cleared after connecting, so that the requests of listing and connection are not counted with
  // the writes.
  sim_->clearRequests("a");
  ASSERT_EQ(gm_WriteOemInfo(h, 0, 500, data.data()), 0u);
  auto sent = take("a");
  // 500 bytes go as 256 and 244, hence two commands.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][2], 0);
  EXPECT_EQ(sent[0][3], 0);
  // Bytes 2 and 3 of a request (P1 and P2) hold the offset, high byte first: 01 00 is 256 for the
  // second piece.
  EXPECT_EQ((sent[1][2] << 8 | sent[1][3]), 256);
  Bytes back(500);
  uint32_t n = 100;
  EXPECT_EQ(gm_ReadOemInfo(h, 0, 500, back.data(), &n), 0x0A000020u);
  EXPECT_EQ(n, 500u);
  n = 500;
  ASSERT_EQ(gm_ReadOemInfo(h, 0, 500, back.data(), &n), 0u);
  EXPECT_EQ(n, 500u);
  EXPECT_EQ(back, data);
  // Two commands for both reads together: the refused call with room for 100 sent nothing.
  EXPECT_EQ(take("a").size(), 2u);
  // The area ends at 512: a read from 400 gets what is left.
  n = 300;
  ASSERT_EQ(gm_ReadOemInfo(h, 400, 300, back.data(), &n), 0u);
  EXPECT_EQ(n, 112u);
}

TEST_F(SkapiDevices, DeviceAuthenticationCountsTries) {
  auto fw = std::make_shared<ScriptFirmware>();
  const DEVHANDLE h = scripted(fw);
  const uint8_t cryptogram[16] = {};
  // The low digit of 63Cx is the number of tries left, and gm_DevAuth returns it as its result:
  // 63C2 gives 2. At 63C0 none is left and the result becomes 0x0A000025, the code the status-word
  // map gives for 6983.
  fw->push(hx("63C2"));
  EXPECT_EQ(gm_DevAuth(h, cryptogram, 16), 2u);
  fw->push(hx("63C0"));
  EXPECT_EQ(gm_DevAuth(h, cryptogram, 16), 0x0A000025u);
  // Not authenticated: an application cannot be made, and nothing is sent.
  sim_->clearRequests("s");
  const uint8_t lengths[4] = {4, 16, 4, 16};
  HAPPLICATION app = 0;
  EXPECT_EQ(gm_CreateApplication(h, "RSA", "a", 10, "u", 10, 0xFF, lengths, &app), 0x0A000006u);
  EXPECT_TRUE(take("s").empty());
  EXPECT_EQ(gm_DevAuthEx(h, nullptr, 16, 0), 0x0A000006u);
}

TEST_F(SkapiDevices, FormatTakesTheCapacityWhenTheTemplateAsksTooMuch) {
  auto fw = realToken("a", "token-a");
  const DEVHANDLE h = connect("token-a");
  // The template starts as the device's own information, so only the label and the space differ
  // from what it reports.
  DEVINFO templ;
  ASSERT_EQ(gm_GetDevInfo(h, &templ), 0u);
  std::strcpy(templ.label, "formatted");
  // 0x40000 is twice the 0x20000 the token has; the format still succeeds and gives the capacity.
  // The smaller 0x1000 further down is taken as asked.
  templ.total_space = 0x40000;
  ASSERT_EQ(gm_FormatDevice(h, templ, plat::kDefaultDevAuthKey.data(), 16, 8, 8), 0u);
  DEVINFO after;
  ASSERT_EQ(gm_GetDevInfo(h, &after), 0u);
  EXPECT_STREQ(after.label, "formatted");
  EXPECT_EQ(after.total_space, 0x20000u);
  templ.total_space = 0x1000;
  ASSERT_EQ(gm_FormatDevice(h, templ, plat::kDefaultDevAuthKey.data(), 16, 8, 8), 0u);
  ASSERT_EQ(gm_GetDevInfo(h, &after), 0u);
  EXPECT_EQ(after.total_space, 0x1000u);
}

TEST_F(SkapiDevices, WaitReportsArrivalRemovalAndCancel) {
  gm_ResetDevEventCancel();
  realToken("a", "token-a");
  // Runs the blocking wait on its own thread so that the test can put a time limit on it. room is
  // copied because the thread outlives this call. The future of std::async joins its thread when
  // replaced or destroyed, so each wait has to end, by an event or a cancel, before w is used
  // again.
  auto waitOnce = [](uint32_t room) {
    return std::async(std::launch::async, [room] {
      std::vector<char> names(room);
      uint32_t n = room, event = 0;
      uint32_t r = gm_WaitForDevEvent(names.data(), &n, &event);
      return std::make_tuple(r, event, r == 0 ? std::string(names.data()) : std::string(), n);
    });
  };
  // A token present before the first wait is no arrival.
  auto w = waitOnce(64);
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  realToken("b", "token-b");
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [r, event, name, n] = w.get();
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(event, 1u);
  EXPECT_EQ(name, "token-b");
  // 7 characters, the null of the name and the null that closes the list.
  EXPECT_EQ(n, 9u);

  w = waitOnce(64);
  sim_->unplug("a");
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::tie(r, event, name, n) = w.get();
  EXPECT_EQ(r, 0u);
  // The removal is reported as event 2, where the arrival above was 1.
  EXPECT_EQ(event, 2u);
  EXPECT_EQ(name, "token-a");

  // Too short a buffer: the needed length.
  w = waitOnce(4);
  sim_->plug("a");
  std::tie(r, event, name, n) = w.get();
  EXPECT_EQ(r, 0x0A000020u);
  EXPECT_EQ(n, 9u);

  w = waitOnce(64);
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(gm_CancelWaitForDevEvent(), 0u);
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(std::get<0>(w.get()), 0x0A000022u);
}

TEST_F(SkapiDevices, TheFirstWaitReportsWhatChangedSinceTheListing) {
  gm_ResetDevEventCancel();
  realToken("a", "token-a");
  // Connecting lists the tokens, and that listing is what the first wait compares with.
  connect("token-a");
  // Before any wait watches the folder: a listed token goes, another comes.
  sim_->unplug("a");
  realToken("b", "token-b");
  auto wait = [] {
    return std::async(std::launch::async, [] {
      char names[64] = {};
      uint32_t n = sizeof names, event = 0;
      const uint32_t r = gm_WaitForDevEvent(names, &n, &event);
      return std::make_tuple(r, event, std::string(names));
    });
  };
  auto w = wait();
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Each wait hands out one change: the removal first, then the arrival on the next call, although
  // both had happened before the first.
  EXPECT_EQ(w.get(), std::make_tuple(0u, 2u, std::string("token-a")));
  w = wait();
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(w.get(), std::make_tuple(0u, 1u, std::string("token-b")));
  w = wait();
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(gm_CancelWaitForDevEvent(), 0u);
  ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(std::get<0>(w.get()), 0x0A000022u);
}

TEST_F(SkapiDevices, ConnectionsToARepluggedTokenFindItGone) {
  realToken("a", "token-a");
  // Holds the handle of each earlier connection; round 0 checks one of them and round 3 checks
  // four.
  std::vector<DEVHANDLE> old = {connect("token-a")};
  DEVINFO info;
  ASSERT_EQ(gm_GetDevInfo(old[0], &info), 0u);
  // Each listing after a re-plug drops the old transport and makes a new one at the same path, which
  // the allocator may place where an earlier one was: no old connection may reach the new one.
  for (int round = 0; round < 4; ++round) {
    sim_->unplug("a");
    sim_->plug("a");
    const DEVHANDLE fresh = connect("token-a");
    for (DEVHANDLE h : old) EXPECT_NE(gm_GetDevInfo(h, &info), 0u) << round;
    ASSERT_EQ(gm_GetDevInfo(fresh, &info), 0u) << round;
    EXPECT_STREQ(info.label, "token-a");
    old.push_back(fresh);
  }
}

}  // namespace
