// Calls of the digest, random and encryption exports for the tests, with buffers sized as the web
// methods size them.
#pragma once
#include <string>
#include <vector>

#include "certs_util.h"
#include "host.h"

namespace kmtvxe_test {

// Wraps the exports so that a test passes plain C++ values and gets one result back. Each wrapper
// looks its export up by name through Host, passes a status that starts as Host::kUnset and, where
// there is output, zero-filled buffers that are cut down afterwards. Digest lengths follow from
// the terminated hex text, while doCrypt relies on the two lengths the export reports. No state is
// kept between calls here.
struct Digest {
  int status = Host::kUnset;
  std::string bytes;  // digest bytes up to the hex text's length / 2
  std::string hex;
};

// A negative len stands for the size of data; an explicit one, 0 included, is passed on unchanged.
// The byte count is derived from the text: 64 hex characters give 32 digest bytes, and an export
// that writes no text leaves both strings empty.
inline Digest genHash(const Host& h, int alg, int type, const std::string& data, int len = -1) {
  Digest d;
  std::string digest(1024, '\0'), hex(1024, '\0');
  h.fn<genHash_fn>("genHash")(alg, type, reinterpret_cast<const unsigned char*>(data.c_str()),
                              len < 0 ? static_cast<int>(data.size()) : len,
                              reinterpret_cast<unsigned char*>(&digest[0]), &hex[0], &d.status);
  d.hex = hex.c_str();
  d.bytes = digest.substr(0, d.hex.size() / 2);
  return d;
}

inline Digest genHashByToken(const Host& h, int slot, int alg, const std::string& data) {
  Digest d;
  std::string digest(1024, '\0'), hex(1024, '\0');
  h.fn<genHashByToken_fn>("genHashByToken")(slot, alg, reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size()),
                                            reinterpret_cast<unsigned char*>(&digest[0]), &hex[0], &d.status);
  d.hex = hex.c_str();
  d.bytes = digest.substr(0, d.hex.size() / 2);
  return d;
}

// Empty params or bytes reach the export as null pointers, so a test cannot pass an empty but
// non-null array this way.
inline int setCryptMech(const Host& h, int op, int type, int format, int mech, int cipher,
                        std::vector<int> params = {}, const std::string& bytes = "") {
  int st = Host::kUnset;
  h.fn<setCryptMech_fn>("setCryptMech")(
      op, type, format, mech, cipher, params.empty() ? nullptr : params.data(),
      bytes.empty() ? nullptr : reinterpret_cast<const unsigned char*>(bytes.data()), &st);
  return st;
}

struct Crypt {
  int status = Host::kUnset;
  std::string out;     // outLen bytes of out
  std::string base64;  // outBase64Len bytes of outBase64
  std::string raw;     // the whole out buffer
};

struct CryptArgs {
  int op = 0;
  unsigned long keyHandle = 0;
  int slot = -1;
  const char* pin = nullptr;
  const char* keyId = nullptr;
  std::string certificates;
  bool noCertificates = false;
  int inputType = 0;
  std::string input;
  int inputLen = -1;  // -1: the input's size
  int room = 0;       // 0: as the web method sizes it
};

inline Crypt doCrypt(const Host& h, const CryptArgs& a) {
  Crypt c;
  int inputLen = a.inputLen < 0 ? static_cast<int>(a.input.size()) : a.inputLen;
  // With 100 input bytes and no explicit room, out gets 2000100 bytes and the Base64 buffer twice
  // that. Only outLen tells the export a capacity; b64Len starts at 0.
  int room = a.room ? a.room : inputLen + 2000000;
  std::string input = a.input + std::string(1, '\0');
  std::string out(static_cast<size_t>(room), '\0'), b64(2 * static_cast<size_t>(room), '\0');
  int outLen = room, b64Len = 0;
  h.fn<doCrypt_fn>("doCrypt")(a.op, a.keyHandle, a.slot, a.pin, a.keyId,
                              a.noCertificates ? nullptr : a.certificates.c_str(), a.inputType,
                              reinterpret_cast<const unsigned char*>(input.data()), inputLen,
                              reinterpret_cast<unsigned char*>(&out[0]), &outLen,
                              reinterpret_cast<unsigned char*>(&b64[0]), &b64Len, &c.status);
  // The lengths are used only on success. After a failure out and base64 stay empty, but raw still
  // shows what was written to the buffer.
  if (c.status == 0) {
    c.out = out.substr(0, static_cast<size_t>(outLen));
    c.base64 = b64.substr(0, static_cast<size_t>(b64Len));
  }
  c.raw = out;
  return c;
}

}  // namespace kmtvxe_test
