// Between a caller's CK_ATTRIBUTE arrays (this platform's CK_ULONG) and the module's own wire
// templates (CK_ULONG values as 4 bytes). The module works on its copies only: a caller's creation,
// search or generation template is never written, and a read writes back lengths and the values that
// fit the caller's buffers.
#pragma once

#include "p11.h"

#include "object_commands.h"
#include "session_table.h"
#include "status.h"

namespace tovelin11 {

using tovelin::Rv;
namespace rv = tovelin::rv;
using tovelin::WireAttribute;
using tovelin::WireTemplate;

bool isBoolAttribute(CK_ATTRIBUTE_TYPE type);

// A copy of the caller's template. A CK_ULONG attribute needs a value of sizeof(CK_ULONG) or 4 bytes
// and a CK_BBOOL one a value of 1 byte, and any value with a length a pointer:
// CKR_ATTRIBUTE_VALUE_INVALID otherwise, checked before anything is read.
Rv toWire(const CK_ATTRIBUTE* t, CK_ULONG count, WireTemplate& out);
// Read queries for the caller's template: types, the room of each buffer, whether one was given.
WireTemplate toQueries(const CK_ATTRIBUTE* t, CK_ULONG count);
// The answers taken in, back into the caller's entries: the length (CK_UNAVAILABLE_INFORMATION when
// the token gave none) and the value when it fits the buffer.
void fromAnswers(const WireTemplate& answers, CK_ATTRIBUTE* t);

// Values of a wire template.
std::optional<uint32_t> ulongOf(const WireTemplate& t, uint32_t type);
std::optional<bool> boolOf(const WireTemplate& t, uint32_t type);

// A session as the token commands name it: slot, requester and the link flag of the slot's login.
struct Requester {
  int slot;
  uint32_t processId;
  uint32_t session;
  int flag;
};
Requester requesterOf(const Session_Record& s);

// Keeps the values of CKA_LABEL, CKA_APPLICATION and CKA_ID to 32 bytes (firmware 3.12).
void clampTemplate(WireTemplate& t);

}  // namespace tovelin11
