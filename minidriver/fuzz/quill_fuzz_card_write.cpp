// Fuzzes the card files as the smart-card layer writes them: a directory, a file name and its data go to
// CardWriteFile of a card acquired over a simulated token, then the same file is read, described and
// deleted. Input: one byte choosing the directory (bits 0-1: root, "mscp", "MSCP" or a name from the
// input), the deletion (bit 2) and a free-space query (bit 3), the file name up to a zero byte, the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cardmod.h"
#include "plat/dynload.h"
#include "slot_map.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
#include "tovsim/simulator.h"

namespace {

struct Card {
  std::unique_ptr<testsupport::TempDir> dir;
  std::unique_ptr<tovsim::Simulator> sim;
  rdrsvc::SlotMap map;
  std::vector<uint8_t> atr;
  std::u16string name = u"Tovelin Token 0";
  CARD_DATA data{};
};

Card* card = nullptr;

// The card goes before the process's statics: its token and the module's connections to it end first.
void endCard() {
  if (!card) return;
  if (card->data.pvVendorSpecific) card->data.pfnCardDeleteContext(&card->data);
  card->sim.reset();
  card->map.close();
  rdrsvc::SlotMap::remove();
  card->dir.reset();
}

bool startCard() {
  card = new Card;
  card->dir = std::make_unique<testsupport::TempDir>("quillfuzz");
  testsupport::uniqueIpcPrefix();
  std::string devices = card->dir->file("devices");
  setenv("VELMORIN_DEVICE_DIR", devices.c_str(), 1);
  setenv("VELMORIN_REGISTRY_DIR", card->dir->makeDir("registry").c_str(), 1);
  setenv("VELMORIN_DRIVE_DIR", card->dir->makeDir("drive").c_str(), 1);
  atexit(endCard);
  card->sim = std::make_unique<tovsim::Simulator>(devices);
  tovsim::TokenConfig token;
  token.serial = "TV00000000004711";
  card->sim->attach(token);
  if (!card->map.create()) return false;
  rdrsvc::SlotMapEntry e;
  memcpy(e.serial.data(), token.serial.data(), e.serial.size());
  card->map.write(0, e);

  // Loaded as the card layer loads it, beside its token module; kept for the process.
  plat::Library lib;
  if (!lib.open(std::string(VELMORIN_BIN_DIR) + "/Quillcard.so")) return false;
  auto acquire = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(lib.symbol("CardAcquireContext"));
  lib.release();
  card->atr = {0x3B, 0x8E, 0x40, 0x14, 0x48};
  for (char c : std::string("Tovelin V R 0")) card->atr.push_back(static_cast<uint8_t>(c));
  CARD_DATA& d = card->data;
  d.dwVersion = 7;
  d.pbAtr = card->atr.data();
  d.cbAtr = static_cast<DWORD>(card->atr.size());
  d.pwszCardName = card->name.c_str();
  d.pfnCspAlloc = malloc;
  d.pfnCspReAlloc = realloc;
  d.pfnCspFree = free;
  d.hSCardCtx = 1;
  d.hScard = 2;
  if (!acquire || acquire(&d, 0) != SCARD_S_SUCCESS) return false;
  std::string pin = "12345678";
  if (d.pfnCardAuthenticatePin(&d, u"user", reinterpret_cast<PBYTE>(pin.data()),
                               static_cast<DWORD>(pin.size()), nullptr) != SCARD_S_SUCCESS)
    return false;
  // A container, so that certificate files reach the token.
  return d.pfnCardCreateContainer(&d, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 1024, nullptr) ==
         SCARD_S_SUCCESS;
}

}  // namespace

// The simulated token serves from threads of this process. What OpenSSL keeps for those threads (the
// random generator its key generation made) can still be held when a leak check runs, and is the
// simulator's, not the minidriver's: such stacks are not reported. The full unwind lets the check see
// the simulator's frames under OpenSSL's.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:tovsim::\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = startCard();
  if (!ready) __builtin_trap();
  if (size < 1) return 0;
  const uint8_t* end = data + size;
  const uint8_t* p = data + 1;
  auto text = [&]() {
    const uint8_t* stop = static_cast<const uint8_t*>(memchr(p, 0, end - p));
    std::string s(reinterpret_cast<const char*>(p), (stop ? stop : end) - p);
    p = stop ? stop + 1 : end;
    return s;
  };
  std::string dir;
  switch (data[0] & 3) {
    case 1:
      dir = "mscp";
      break;
    case 2:
      dir = "MSCP";
      break;
    case 3:
      dir = text();
      break;
  }
  std::string file = text();
  std::vector<uint8_t> bytes(p, end);
  char* dirArg = (data[0] & 3) ? dir.data() : nullptr;
  CARD_DATA& c = card->data;
  c.pfnCardWriteFile(&c, dirArg, file.data(), 0, bytes.data(), static_cast<DWORD>(bytes.size()));
  PBYTE read = nullptr;
  DWORD readLength = 0;
  if (c.pfnCardReadFile(&c, dirArg, file.data(), 0, &read, &readLength) == SCARD_S_SUCCESS && read)
    free(read);
  CARD_FILE_INFO info{};
  c.pfnCardGetFileInfo(&c, dirArg, file.data(), &info);
  if (data[0] & 4) c.pfnCardDeleteFile(&c, dirArg, file.data(), 0);
  if (data[0] & 8) {
    CARD_FREE_SPACE_INFO space{};
    c.pfnCardQueryFreeSpace(&c, 0, &space);
  }
  return 0;
}
