// Token commands on objects: create, change, destroy, measure, read, read for wrapping and find.
//
// Templates travel as the module's own WireTemplate, never as a caller's CK_ATTRIBUTE array: the
// PKCS#11 layer converts (the five CK_ULONG types as 4 little-endian bytes) and copies results back,
// so no command writes the caller's memory. Each command is one exchange and returns Ok, transfer's
// failure, the token's status or one of the layer's codes (status.h).
#pragma once

#include <cstdint>
#include <vector>

#include "status.h"

namespace tovelin {

namespace rv {
// Checks of the object replies; they share their values with other commands' checks.
inline constexpr Rv FindReplyLength = Md5Start;          // 0x82500005: count and length disagree
inline constexpr Rv AnswerTypeMismatch = PinProofReply;  // 0x82800008: answer for another type
}  // namespace rv

// The five attribute types whose value is a CK_ULONG (4 bytes on the wire).
bool isUlongAttribute(uint32_t type);

// One attribute as the token link carries it. Wiped when done: values may be key material.
struct WireAttribute {
  uint32_t type = 0;
  std::vector<uint8_t> value;  // sent: the value; read: the bytes the token gave (at most capacity)
  // Reads only.
  uint32_t capacity = 0;   // room the caller has (4 for a CK_ULONG the caller has room for)
  bool wantValue = false;  // the caller gave a value buffer
  int32_t length = 0;      // the reported length; -1 when the token gives no value
  bool answered = false;   // the token's answer for it was taken in

  WireAttribute() = default;
  WireAttribute(uint32_t t, std::vector<uint8_t> v) : type(t), value(std::move(v)) {}
  WireAttribute(const WireAttribute&) = default;
  WireAttribute(WireAttribute&&) = default;
  WireAttribute& operator=(const WireAttribute&) = default;
  WireAttribute& operator=(WireAttribute&&) = default;
  ~WireAttribute();
};
using WireTemplate = std::vector<WireAttribute>;

// A CK_ULONG attribute's wire value.
std::vector<uint8_t> ulongValue(uint32_t v);
std::vector<uint8_t> boolValue(bool v);

// The first attribute of that type, null when none.
const WireAttribute* findAttribute(const WireTemplate& t, uint32_t type);
WireAttribute* findAttribute(WireTemplate& t, uint32_t type);

class Request;
// Appends the template as TokenAttributes (type, length, value; a CK_ULONG as 4 bytes).
void putTokenAttributes(Request& r, const WireTemplate& t);

Rv s_CreateObj(int slot, uint32_t processId, uint32_t session, const WireTemplate& t, uint32_t* handle,
               int flag);
Rv s_SetAttrVal(int slot, uint32_t processId, uint32_t session, const WireTemplate& t, uint32_t handle,
                int flag);
Rv s_DestroyObj(int slot, uint32_t processId, uint32_t session, uint32_t handle, bool readOnlySession,
                int flag);
Rv s_GetObjSize(int slot, uint32_t processId, uint32_t session, uint32_t handle, int flag, uint32_t* size);
// Reads into t (type, capacity and wantValue set by the caller): Ok, or the accepted statuses
// CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID and CKR_BUFFER_TOO_SMALL with every answer
// taken in. A value longer than its capacity is not kept (its length is, with CKR_BUFFER_TOO_SMALL).
Rv s_GetAttrVal(int slot, uint32_t processId, uint32_t session, uint32_t handle, WireTemplate& t, int flag);
// The same through command 119, which also accepts CKR_KEY_NOT_WRAPPABLE.
Rv s_GetWrapKeyAttribs(int slot, uint32_t processId, uint32_t session, uint32_t handle, WireTemplate& t,
                       int flag);
// One step of a search: at most maxCount handles after the cursor.
Rv s_FindObj(int slot, uint32_t processId, uint32_t session, uint32_t* handles, uint32_t maxCount,
             uint32_t* count, uint32_t cursor, const WireTemplate& t, int flag);

// The checks of a whole TokenReply (status at byte 1, answers from byte 5) of the attribute reads
// and of a search step, apart from the exchange so that they can be tried on any bytes. The first
// keeps at most each attribute's capacity (4 bytes for a CK_ULONG) and only where a value was asked
// for; the second at most maxCount handles.
struct Step;
Step readAttributeAnswers(const uint8_t* reply, int32_t length, WireTemplate& t, bool forWrapping);
Step readFoundHandles(const uint8_t* reply, int32_t length, uint32_t* handles, uint32_t maxCount,
                      uint32_t* count);

}  // namespace tovelin
