// The per-card context kept in the card data block, and the lookups every entry point makes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "cardmod.h"

namespace quill {

constexpr size_t kMaxContainers = 40;
constexpr size_t kCardIdSize = 16;

struct PKCSContainer;

// Zero-filled by its allocator (the card layer's), so it stays a plain structure.
struct VendorContext {
  PKCSContainer* containers[kMaxContainers];
  CK_SESSION_HANDLE sessionHandle;
  CK_SLOT_ID tokenSlotID;
  uint8_t* cmapFile;
  DWORD cmapFileSize;
  uint8_t cardcf[6];
  uint8_t cardid[kCardIdSize];
  HWND parentWindow;
};

inline VendorContext* vendorOf(PCARD_DATA card) {
  return card ? static_cast<VendorContext*>(card->pvVendorSpecific) : nullptr;
}

// Frees the context with the card layer's allocator and detaches it.
void releaseContext(PCARD_DATA card);
// Gives back all a context holds (containers, map image, its session) and releases it.
void discardContext(PCARD_DATA card);

}  // namespace quill
