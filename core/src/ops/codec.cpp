/*
 * Base64 text is decoded, and bytes encoded, by PKI_Convert working between PKI_Buf objects. When
 * a library step fails, its own code goes to the log and the caller gets one of this program's
 * result codes instead.
 */
#include "ops/codec.h"

#include <cstring>

#include "frame/log.h"

namespace kmtvxe {
namespace {

int decode(PKI_Buf& in, PKI_Buf& der) {
  int e = PKI_Convert::pem2Der(&in, &der);
  if (e != 0) {
    logErrorCode("PKI_Convert.pem2Der", e);
    return kPkiBase64;
  }
  return kOk;
}

// A null text is taken as an empty one. The caller picks the code for a failed take, as the two
// decoding functions report it differently.
int take(const char* text, PKI_Buf& in, int takeFailed) {
  int e = in.init(text ? text : "");
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return takeFailed;
  }
  return kOk;
}

}  // namespace

int base64ToDer(const char* text, PKI_Buf& der, int takeFailed) {
  PKI_Buf in;
  int rc = take(text, in, takeFailed);
  return rc != kOk ? rc : decode(in, der);
}

int armouredCertificateToDer(const char* text, PKI_Buf& der) {
  PKI_Buf in, armoured;
  int rc = take(text, in, kPkiInvalidInput);
  if (rc != kOk) return rc;
  int e = PKI_Convert::addHeader(&in, &armoured, "CERTIFICATE");
  if (e != 0) {
    logErrorCode("PKI_Convert.addHeader", e);
    return kPkiCertHeader;
  }
  return decode(armoured, der);
}

int derToBase64(const PKI_Buf& der, std::string& text) {
  PKI_Buf b64;
  int e = PKI_Convert::der2Pem(&der, &b64, false);
  if (e != 0) {
    logErrorCode("PKI_Convert.der2Pem", e);
    return kPkiBase64;
  }
  text = b64.str();
  return kOk;
}

int derToBase64(const unsigned char* bytes, size_t n, std::string& text) {
  PKI_Buf bin;
  int e = bin.allocate(static_cast<int>(n));
  if (e != 0) {
    logErrorCode("PKI_Buf.allocate", e);
    return kNoMemory;
  }
  // With n of 0 there is nothing to copy, and bytes may be null.
  if (n) std::memcpy(bin.start, bytes, n);
  return derToBase64(bin, text);
}

}  // namespace kmtvxe
