/*
 * Creates a key object from a host template: the request carries the owner field, the attribute
 * count and then each attribute as type, length and value, and the handle is written only when the
 * 9-byte reply has passed its checks.
 */
#include "key_import.h"

#include <cstring>

#include "command_frame.h"
#include "token_commands.h"
#include "wire.h"

namespace tovelin {

Rv createKeyObject(const Requester& who, const CK_ATTRIBUTE* attributes, size_t count, uint32_t* handle) {
  return runCommand("s_CreateObj", [&]() -> Step {
    if (!handle) return fail(1, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(who.flag), 6);
    uint8_t owner[4];
    putOwnerField(owner, who.slot, who.processId, who.session);
    r.raw(owner, 4).u32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
      CK_ATTRIBUTE a = attributes[i];
      r.u32(static_cast<uint32_t>(a.type));
      // The test runs on the copy, while the value is read from the caller's attribute; one that
      // is missing or shorter than a CK_ULONG goes out as 0.
      if (normalizeUlongAttribute(a) == 0) {
        CK_ULONG v = 0;
        if (attributes[i].pValue && attributes[i].ulValueLen >= sizeof v)
          std::memcpy(&v, attributes[i].pValue, sizeof v);
        r.u32(4).u32(static_cast<uint32_t>(v));
      } else {
        r.u32(static_cast<uint32_t>(a.ulValueLen)).raw(static_cast<const uint8_t*>(a.pValue), a.ulValueLen);
      }
    }
    Exchange x;
    Rv rc = x.run(r, who.flag, who.slot, kDefaultTimeoutMs);
    if (rc.failed()) return fail(2, rc);
    if (x.status().failed()) return fail(3, x.status());
    if (x.length() != 9) return fail(4, rv::ReplyNotExpected);
    *handle = getLE32(x.at(5));
    return done();
  });
}

}  // namespace tovelin
