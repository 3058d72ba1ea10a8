// Driver packages (INF text) as the reader installer reads them: the setup class and the hardware IDs
// a package serves.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plat/devinstall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  plat::InfClass cls;
  if (plat::infClassOfText(text, cls) == 0 && (cls.name.empty() || cls.guid.empty())) __builtin_trap();
  plat::infNamesHardwareId(text, "Tovelin\\TovelinVCR");
  plat::infNamesHardwareId(text, "SCFILTER\\CID_48546f76656c696e205620522030");
  return 0;
}
