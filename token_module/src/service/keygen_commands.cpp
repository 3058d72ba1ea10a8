/*
 * Builds the token requests that generate a secret key or a key pair and takes the handles out of
 * the replies. Both put the owner field first and then a template with its count. The pair command
 * picks its code and timeout by the kind of key, and for an elliptic curve it first sends the
 * curve, under a hold that lasts until the key command has finished. Handles are written only
 * after the status and the exact reply length have been checked.
 */
#include "keygen_commands.h"

#include "crypto_commands.h"

#include <p11-kit/pkcs11.h>

#include <optional>

#include "command_frame.h"
#include "device_window.h"
#include "plat/notify.h"
#include "token_commands.h"
#include "wire.h"

namespace tovelin {
namespace {

// The CK_ULONG attributes go in the log, with their values; no other value ever does.
void logUlongs(const WireTemplate& t) {
  for (const auto& a : t)
    if (isUlongAttribute(a.type) && a.value.size() >= 4)
      TLOG_WARN("type: %d\t value: %d", static_cast<int>(a.type), static_cast<int>(getLE32(a.value.data())));
}

// Each template starts with its own count, which tells where the first of a key pair's two
// templates ends.
void putTemplate(Request& r, const WireTemplate& t) {
  r.u32(static_cast<uint32_t>(t.size()));
  putTokenAttributes(r, t);
}

}  // namespace

Rv s_GenKey(int slot, uint32_t processId, uint32_t session, const WireTemplate& t, uint32_t* handle,
            int flag) {
  return runCommand("s_GenKey", [&]() -> Step {
    if (handle == nullptr) return fail(1, rv::ArgumentsBad);
    Request r(static_cast<uint8_t>(flag), 24);
    uint8_t owner[4];
    putOwnerField(owner, slot, processId, session);
    r.raw(owner, 4);
    putTemplate(r, t);
    logUlongs(t);
    Exchange x;
    Rv rc = x.run(r, flag, slot, 25000);
    if (rc.failed()) return fail(2, rc);
    if (x.status().failed()) return fail(3, x.status());
    if (x.length() != 9) return fail(4, rv::ReplyNotExpected);
    *handle = getLE32(x.at(5));
    return done();
  });
}

Rv s_GenKeyPair(int slot, uint32_t processId, uint32_t session, uint32_t mechanism,
                const WireTemplate& publicT, const WireTemplate& privateT, uint32_t* publicHandle,
                uint32_t* privateHandle, int flag, bool x931) {
  return runCommand("s_GenKeyPair", [&]() -> Step {
    if (publicHandle == nullptr || privateHandle == nullptr) return fail(1, rv::ArgumentsBad);
    const bool ec = mechanism == CKM_EC_KEY_PAIR_GEN;
    uint32_t modulusBits = 0;
    // Only the RSA timeout uses this size; without a usable CKA_MODULUS_BITS it stays 0, which
    // counts as a small key.
    for (const auto& a : publicT) {
      if (a.type == CKA_MODULUS_BITS && a.value.size() >= 4) modulusBits = getLE32(a.value.data());
      if (ec && a.type == CKA_EC_PARAMS) break;
    }
    // An elliptic-curve pair is generated on the curve the dialogue taught, which no other process's
    // dialogue may change in between.
    std::optional<TokenExchangeHold> hold;
    if (ec) {
      // Taken before the curve is sent and released when the lambda returns, after the key
      // command.
      hold.emplace(slot);
      const WireAttribute* params = findAttribute(publicT, CKA_EC_PARAMS);
      if (!params || params->value.empty()) return fail(2, Rv(CKR_TEMPLATE_INCOMPLETE));
      Rv rc = s_SendEcParams(params->value.data(), static_cast<uint32_t>(params->value.size()), slot, flag);
      if (rc.failed()) return fail(4, rc);
    }
    const uint8_t code = ec ? 144 : (x931 ? 114 : 14);
    Request r(static_cast<uint8_t>(flag), code);
    uint8_t owner[4];
    putOwnerField(owner, slot, processId, session);
    r.raw(owner, 4);
    putTemplate(r, publicT);
    putTemplate(r, privateT);
    logUlongs(publicT);

    // Sent after the curve dialogue, so a refused curve announces nothing.
    plat::broadcastMessage(KeyPairProgressMessage, static_cast<uint64_t>(slot), 1);
    // A 1024-bit RSA pair may take up to 370 seconds, a 2048-bit or any X9.31 one 2,000 seconds,
    // an EC pair 10 seconds.
    const int timeoutMs = ec ? 10000 : (x931 || modulusBits > 1024 ? 2000000 : 370000);
    Exchange x;
    Rv rc = x.run(r, flag, slot, timeoutMs);
    if (rc.failed()) return fail(5, rc);
    // The status is the reply's bytes 1 to 3.
    const uint32_t status = x.length() >= 4 ? (getLE32(x.at(1)) & 0xFFFFFF) : 0;
    if (status != 0) return fail(6, Rv(status));
    // Five head bytes and two 4-byte handles make 13.
    if (x.length() != 13) return fail(7, rv::ReplyNotExpected);
    *publicHandle = getLE32(x.at(5));
    *privateHandle = getLE32(x.at(9));
    plat::broadcastMessage(KeyPairProgressMessage, static_cast<uint64_t>(slot), 2);
    return done();
  });
}

}  // namespace tovelin
