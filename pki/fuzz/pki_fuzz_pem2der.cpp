// Base64/PEM decoding of arbitrary text, and the round trip through der2Pem.
#include <cstring>

#include <pki/buf.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size > 1 << 20) return 0;
  PKI_Buf in, out, back, again;
  if (in.allocate(static_cast<int>(size)) != 0) return 0;
  if (size) memcpy(in.start, data, size);
  if (PKI_Convert::pem2Der(&in, &out) == 0 && out.len > 0 && PKI_Convert::der2Pem(&out, &back, false) == 0) {
    // What der2Pem writes decodes to the same bytes.
    if (PKI_Convert::pem2Der(&back, &again) != 0 || again.len != out.len ||
        memcmp(again.start, out.start, out.len) != 0)
      __builtin_trap();
    PKI_Buf pem;
    PKI_Convert::addHeader(&back, &pem, "X");
  }
  return 0;
}
