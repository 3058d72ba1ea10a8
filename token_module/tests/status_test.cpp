// The module's status type and the names it gives the log.
#include <gtest/gtest.h>

#include <sstream>

#include "status.h"

namespace {

using tovelin::Rv;
namespace rv = tovelin::rv;

TEST(StatusNames, StandardOwnAndUnknownValues) {
  struct Case {
    Rv rv;
    const char* name;  // null: no name
  };
  const Case cases[] = {
      {rv::Ok, "CKR_OK"},
      {rv::PinIncorrect, "CKR_PIN_INCORRECT"},
      {Rv(CKR_OPERATION_NOT_INITIALIZED), "CKR_OPERATION_NOT_INITIALIZED"},  // a token's status
      {rv::ReplyNotExpected, "TOVELIN_REPLY_NOT_EXPECTED"},
      {rv::BadSlot, "TOVELIN_BAD_SLOT"},
      {rv::SlotNotBound, "TOVELIN_SLOT_NOT_BOUND"},  // shares CKR_CANT_LOCK's value on purpose
      {Rv(0x12345678), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rv.value());
    if (c.name)
      EXPECT_STREQ(tovelin::rvName(c.rv), c.name);
    else
      EXPECT_EQ(tovelin::rvName(c.rv), nullptr);
  }
  std::ostringstream out;
  out << rv::ReplyLength << " " << Rv(0x12345678);
  EXPECT_EQ(out.str(), "TOVELIN_REPLY_LENGTH (0x82200002) status (0x12345678)");
  EXPECT_EQ(rv::SlotNotBound, CKR_CANT_LOCK);
}

}  // namespace
