// Hex text parsing; the text is the input up to its first zero byte.
#include <string>

#include <pki/buf.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  PKI_Buf b;
  if (b.initHex(text.c_str()) == 0 && b.len > 0) {
    std::string hex;
    b.toHex(hex, true);
    PKI_Buf again;
    if (again.initHex(hex.c_str()) != 0 || again.len != b.len) __builtin_trap();
  }
  return 0;
}
