// A formatted simulated token with its user PIN, for the tests of objects kept on it.
#pragma once

#include "module_fixture.h"

namespace hidtest {

inline constexpr char kObjectsSo[] = "12345678", kObjectsUser[] = "87654321";

class TokenWithPins : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    fw_ = plug("a", "first");
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(slots(CK_TRUE), std::vector<CK_SLOT_ID>{0});
    initialise(0, kObjectsSo, kObjectsUser);
  }
  std::shared_ptr<hidsim::TokenFirmware> fw_;
};

}  // namespace hidtest
