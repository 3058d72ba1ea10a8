// TovelinHID_Pkcs11.so loaded with dlopen as a host loads it, over simulated HID tokens in a device
// folder of the test's own, with a settings file that names every kind of simulated token.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <plat/eventlog.h>
#include <plat/namedmutex.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "hidsim/firmware.h"
#include "hidsim/simulator.h"
#include "p11.h"
#include "testsupport/testsupport.h"

namespace hidtest {

inline std::string text(const CK_UTF8CHAR* field, size_t n) {
  std::string s(reinterpret_cast<const char*>(field), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One prefix for the process: the module stays loaded from test to test and keeps its named mutexes
    // under the prefix it met first, as a host keeps its own; a test's peer processes must meet them.
    static const std::string prefix = testsupport::uniqueIpcPrefix();
    setenv("VELMORIN_IPC_PREFIX", prefix.c_str(), 1);
    setenv("VELMORIN_DEVICE_DIR", (dir_.path() + "/dev").c_str(), 1);
    const std::string settings = dir_.path() + "/hid_token.conf";
    testsupport::writeFile(settings,
                           "[hid_token]\ndevice_filter = tr5400,unused,"
                           "vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250\n");
    chmod(settings.c_str(), 0600);
    setenv("VELMORIN_HID_SETTINGS", settings.c_str(), 1);
    setenv("VELMORIN_EVENTLOG_FILE", (dir_.path() + "/events.log").c_str(), 1);
    sim_ = std::make_unique<hidsim::Simulator>(dir_.path() + "/dev");
    handle_ = dlopen(VELMORIN_BIN_DIR "/TovelinHID_Pkcs11.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&f_), CKR_OK);
    ext_ = reinterpret_cast<decltype(ext_)>(dlsym(handle_, "M_GetExtFunctionList"));
  }
  void TearDown() override {
    if (f_) f_->C_Finalize(nullptr);
    // The module stays loaded: its records and the process's counters live on, as in a host.
    sim_.reset();
    plat::NamedMutex::removePrefixFolder();
  }

  std::shared_ptr<hidsim::TokenFirmware> plug(const std::string& id, const std::string& label,
                                              hidsim::Transport t = hidsim::Transport::Report65) {
    hidsim::FirmwareConfig config;
    config.label = label;
    config.serial = "SERIAL-" + id;
    auto fw = std::make_shared<hidsim::TokenFirmware>(config);
    hidsim::TokenConfig c;
    c.id = id;
    c.transport = t;
    c.firmware = wrapFirmware_ ? wrapFirmware_(fw) : fw;
    sim_->attach(c);
    return fw;
  }

  std::vector<CK_SLOT_ID> slots(CK_BBOOL present) {
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    EXPECT_EQ(f_->C_GetSlotList(present, ids.data(), &n), CKR_OK);
    ids.resize(n);
    return ids;
  }

  CK_SESSION_HANDLE open(CK_SLOT_ID slot, bool rw = true) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h),
              CKR_OK);
    return h;
  }

  CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE user, const std::string& pin) {
    return f_->C_Login(h, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }

  // C_InitToken with that SO PIN, then the user PIN set through an SO session.
  void initialise(CK_SLOT_ID slot, const std::string& so, const std::string& user,
                  const char* label = "hid") {
    CK_UTF8CHAR padded[32];
    memset(padded, ' ', sizeof padded);
    memcpy(padded, label, strlen(label));
    ASSERT_EQ(f_->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(so.data())),
                              so.size(), padded),
              CKR_OK);
    CK_SESSION_HANDLE h = open(slot);
    ASSERT_EQ(login(h, CKU_SO, so), CKR_OK);
    ASSERT_EQ(
        f_->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(user.data())), user.size()),
        CKR_OK);
    ASSERT_EQ(f_->C_CloseSession(h), CKR_OK);
  }

  // The module's log lines so far, one a line.
  std::string moduleLog() {
    std::string all;
    if (!testsupport::fileExists(dir_.path() + "/events.log")) return all;
    std::istringstream in(testsupport::readFile(dir_.path() + "/events.log"));
    std::string line;
    plat::EventRecord r;
    while (std::getline(in, line))
      if (plat::parseEventLine(line, r) && r.source == "TovelinHID_Pkcs11") all += r.data + "\n";
    return all;
  }

  // The OEM byte of the module's count of user tries.
  uint8_t oemTries(hidsim::TokenFirmware& fw) { return fw.state().device.oem[18]; }

  // When set, what stands between the simulator and each token plug() makes.
  std::function<std::shared_ptr<hidsim::Firmware>(std::shared_ptr<hidsim::TokenFirmware>)> wrapFirmware_;
  testsupport::TempDir dir_{"hidp11"};
  std::unique_ptr<hidsim::Simulator> sim_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_RV (*ext_)(M_EXT_FUNCTION_LIST**) = nullptr;
};

}  // namespace hidtest
