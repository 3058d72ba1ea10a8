// Simulated tokens reached through the smart-key API: the API finds them in the test's own device
// folder, and each token's APDUs are read back from the simulator.
#pragma once

#include <plat/hidsettings.h>

#include <cstring>

#include "command_fixture.h"
#include "hidcmd/secure_messaging.h"
#include "hidsim/firmware.h"
#include "skapi/skapi.h"

namespace hidtest {

inline std::vector<std::string> splitNames(const char* list, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n && list[i];) {
    std::string name(list + i);
    out.push_back(name);
    i += name.size() + 1;
  }
  return out;
}

class SkapiTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_EQ(skapi::gm_SetDeviceFilter(kAllKinds, "*"), 0u);
  }
  void TearDown() override {
    skapi::gm_FreeRegistry();
    skapi::gm_SetDeviceFilter(skapi::kDefaultDeviceFilter, "*");
    CommandTest::TearDown();
  }

  // A factory-fresh token with the simulator's firmware, labelled `label` (its name in device lists).
  std::shared_ptr<hidsim::TokenFirmware> realToken(const std::string& id, const std::string& label,
                                                   hidsim::Transport t = hidsim::Transport::Report65,
                                                   hidsim::FirmwareConfig config = {}) {
    config.label = label;
    auto fw = std::make_shared<hidsim::TokenFirmware>(config);
    attach(t, id, fw);
    return fw;
  }

  // A token whose firmware answers from a script, listed under the name "scripted" and connected.
  skapi::DEVHANDLE scripted(std::shared_ptr<ScriptFirmware> fw) {
    attach(hidsim::Transport::Report65, "s", fw);
    // Listing: the OEM label area, the short information (serial, label); connection: the information.
    Bytes shortInfo(64, 0);
    std::memcpy(shortInfo.data() + 32, "scripted", 8);
    fw->push(cat({Bytes(128, 0xFF), hx("9000")}));
    fw->push(cat({shortInfo, hx("9000")}));
    Bytes raw(288, 0);
    raw[224] = 0x04, raw[225] = 0x20;
    fw->push(cat({raw, hx("9000")}));
    return connect("scripted");
  }

  skapi::DEVHANDLE connect(const std::string& name) {
    uint32_t n = 0;
    EXPECT_EQ(skapi::gm_EnumDev(1, nullptr, &n), 0u);
    std::vector<char> list(n + 1);
    EXPECT_EQ(skapi::gm_EnumDev(1, list.data(), &n), 0u);
    skapi::DEVHANDLE h = 0;
    EXPECT_EQ(skapi::gm_ConnectDev(name.c_str(), &h), 0u) << name;
    return h;
  }

  // Device authentication with the settings' key, as a format needs it.
  uint32_t authenticate(skapi::DEVHANDLE h) {
    uint8_t challenge[8] = {};
    uint32_t r = skapi::gm_GenRandom(h, challenge, 8);
    if (r) return r;
    hidcmd::block16 key;
    std::copy(plat::kDefaultDevAuthKey.begin(), plat::kDefaultDevAuthKey.end(), key.begin());
    hidcmd::block16 c = hidcmd::devauth_cryptogram(key, challenge);
    return skapi::gm_DevAuth(h, c.data(), 16);
  }

  // An authenticated device with the application "RSA" (administrator "admin-pin", user "user-pin").
  skapi::HAPPLICATION application(skapi::DEVHANDLE h) {
    EXPECT_EQ(authenticate(h), 0u);
    const uint8_t lengths[4] = {4, 16, 4, 16};
    skapi::HAPPLICATION app = 0;
    EXPECT_EQ(skapi::gm_CreateApplication(h, "RSA", "admin-pin", 10, "user-pin", 10, 0xFF, lengths, &app),
              0u);
    return app;
  }
};

}  // namespace hidtest
