// Signing exports: the settings, the signature and the check of data against a configuration.
#include <cstring>
#include <string>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/sign.h"
#include "ops/sign_check.h"
#include "ops/sign_settings.h"

using namespace kmtvxe;

extern "C" {

KMTVXE_API int setSignMech(int signatureFormat, int signHashAlg, int signMechanism,
                           const PssParams* pssParams, int* status) {
  ExportCall call("setSignMech", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    KX_END(call, storeSignSettings(signatureFormat, signHashAlg, signMechanism, pssParams),
           "setSignMech function has been run successfully.");
  });
}

KMTVXE_API int sign(unsigned char resetSignMech, int slot, const char* pin, const char* signerKeyId,
                    int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen, char* checkOut,
                    char* signatureOut, int* status) {
  ExportCall call("sign", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!checkOut || !signatureOut) KX_FAIL(call, kNullOutput);
    // inSignEx takes the lock itself in stages; this call holds none meanwhile.
    call.lock().release();
    std::string digestHex, signature;
    int rc = inSignEx(resetSignMech != 0, slot, pin, signerKeyId, tbsType, tbsHashAlg, tbs, tbsLen, digestHex,
                      signature);
    call.lock().acquire();
    if (!digestHex.empty() && !copyWithoutNul(checkOut, digestHex, kRoomCheckOut))
      KX_FAIL(call, kBufferTooSmall);
    if (rc != kOk) KX_FAIL(call, rc);
    // PEM text was already held to its bound (three times the data or file, plus 20 MB) when made.
    const bool pem = signature.compare(0, 5, "-----") == 0;
    if (!pem && signature.size() > kRoomPkcs1Signature) KX_FAIL(call, kBufferTooSmall);
    std::memcpy(signatureOut, signature.data(), signature.size());
    KX_SUCCEED(call, nullptr);
  });
}

KMTVXE_API int checkSignMechanism(int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen,
                                  int signatureFormat, int signHashAlg, int signMechanism, char* digestOut,
                                  char* digestInfoOut, int* status) {
  ExportCall call("checkSignMechanism", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kEngineNotLoaded);
    call.lock().release();
    if (!digestOut || !digestInfoOut) KX_FAIL(call, kNullOutput);
    SignInputOutputs out;
    // The DigestInfo header (39 bytes of room) or the data as text (tbsLen + 1).
    out.info = [&](const std::string& s) { std::memcpy(digestInfoOut, s.c_str(), s.size() + 1); };
    // At most 128 characters and a terminator.
    out.digest = [&](const std::string& hex, bool terminated) {
      const size_t n = hex.size() > kRoomCheckOut - 1 ? kRoomCheckOut - 1 : hex.size();
      std::memcpy(digestOut, hex.data(), n);
      if (terminated) digestOut[n] = 0;
    };
    int rc =
        checkSignInput(tbsType, tbsHashAlg, tbs, tbsLen, signatureFormat, signHashAlg, signMechanism, out);
    KX_END(call, rc, "Sign mechanism checking has been run successfully.");
  });
}

}  // extern "C"
