#include "containers.h"

#include <cstdlib>

namespace quill {

// Containers are not read from the token yet: every card starts with an empty table and no map file.
bool Pkcs::CreateContainerTable(CK_SLOT_ID, CK_SESSION_HANDLE, VendorContext*) { return true; }

DWORD CreateCMapFile(VendorContext* vs) {
  vs->cmapFile = nullptr;
  vs->cmapFileSize = 0;
  return 0;
}

void freeContainers(VendorContext* vs) {
  for (auto& c : vs->containers) c = nullptr;
  free(vs->cmapFile);
  vs->cmapFile = nullptr;
  vs->cmapFileSize = 0;
}

}  // namespace quill
