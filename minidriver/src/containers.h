// The card context's key containers and the container map file image built from them.
#pragma once

#include "vendor_context.h"

namespace quill {
namespace Pkcs {
bool CreateContainerTable(CK_SLOT_ID slot, CK_SESSION_HANDLE session, VendorContext* vs);
}
// 0 on success.
DWORD CreateCMapFile(VendorContext* vs);
// Frees every container and the map image; the slots are emptied.
void freeContainers(VendorContext* vs);

}  // namespace quill
