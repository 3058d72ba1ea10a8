// A program that talks to the token through the device layer and the smart-key API, with no PIN and no
// login of its own: what it reaches is what the token's security state leaves open to anyone. The
// test program's own copy of the API (the module under test has its own) stands in for it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skapi/skapi.h"

namespace hidtest {

class RawToken {
 public:
  // Connects to the first token the module's settings find, and opens its first application.
  explicit RawToken(
      const char* filter = "tr5400,unused,vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250") {
    skapi::gm_SetDeviceFilter(filter, "tovelin");
    char list[1024];
    uint32_t n = sizeof list;
    if (skapi::gm_EnumDev(1, list, &n) != skapi::SAR_OK || n == 0 || !list[0]) return;
    if (skapi::gm_ConnectDev(list, &device_) != skapi::SAR_OK) return;
    n = sizeof list;
    if (skapi::gm_EnumApplication(device_, list, &n) != skapi::SAR_OK || n == 0 || !list[0]) return;
    if (skapi::gm_OpenApplication(device_, list, &app_) != skapi::SAR_OK) return;
    // Asks the token itself, not the API's own idea of a login.
    skapi::gm_SetAppProperty(app_, 0x80002001);
  }
  ~RawToken() { skapi::gm_FreeRegistry(); }
  RawToken(const RawToken&) = delete;
  RawToken& operator=(const RawToken&) = delete;

  bool connected() const { return app_ != 0; }

  // True when the token makes a signature with the first container's key: the user is verified (false
  // too for a token without a key).
  bool signsWithoutPin() {
    char list[1024];
    uint32_t n = sizeof list;
    if (skapi::gm_EnumContainer(app_, list, &n) != skapi::SAR_OK || n == 0 || !list[0]) return false;
    skapi::HCONTAINER c = 0;
    if (skapi::gm_OpenContainer(app_, list, &c) != skapi::SAR_OK) return false;
    const uint8_t digest[20] = {1, 2, 3};
    uint8_t signature[512];
    uint32_t length = sizeof signature;
    bool signed_ = false;
    for (uint8_t spec : {0, 1}) {  // a SHA-1 digest with either key of the container
      length = sizeof signature;
      signed_ = signed_ ||
                skapi::gm_RSASignData(c, spec, 2, digest, sizeof digest, signature, &length) == skapi::SAR_OK;
    }
    skapi::gm_CloseContainer(c);
    return signed_;
  }

  // True when the token takes a new user PIN on no proof at all: the security officer is verified.
  bool reloadsPinWithoutPin() { return skapi::gm_ReloadPIN(app_, "planted1") == skapi::SAR_OK; }

 private:
  skapi::DEVHANDLE device_ = 0;
  skapi::HAPPLICATION app_ = 0;
};

}  // namespace hidtest
