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
  // An attribute's value as a host reads it: its length first, then the bytes.
  std::vector<uint8_t> attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    EXPECT_EQ(f_->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    std::vector<uint8_t> v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(f_->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }

  std::shared_ptr<hidsim::TokenFirmware> fw_;
};

}  // namespace hidtest
