// The tokens, the library copies and the bare PKCS#11 side that the core library's benchmarks share.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "kmtvxe/kmtvxe.h"
#include "testsupport/testsupport.h"

namespace bench_core {

constexpr const char* kPin = "1111";
constexpr const char* kSignKeyId = "A1";
// Certificates on the listing tokens, one token per count.
const std::vector<int> kListingCounts = {1, 10, 100};

// A private copy of kmtvxe.so in a folder of its own, with its configuration file beside it (logging
// on or off), taken by name as the hosts take it.
class Library {
 public:
  Library(const std::string& dir, bool logging);
  template <typename Fn>
  Fn fn(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }
  // Slot index of each token by its label, after initVXE and setCryptoki.
  std::map<std::string, int> bind(const std::string& module);
  const std::string& logPath() const { return logPath_; }

 private:
  void* symbol(const char* name) const;
  void* handle_ = nullptr;
  std::string logPath_;
};

// The module itself, called directly: the peer the library is measured against.
class Module {
 public:
  explicit Module(const std::string& path);
  CK_FUNCTION_LIST_PTR operator->() const { return f_; }
  CK_SLOT_ID slotOf(const std::string& label) const;
  // The first object of the class with the CKA_ID (hex); CK_INVALID_HANDLE when none.
  CK_OBJECT_HANDLE find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& idHex) const;

 private:
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// Everything set up once for the process: SoftHSM2 tokens, the signing key on two of them (one per
// library copy, since a login closes the slot's other sessions), certificates on the listing tokens.
struct World {
  testsupport::SoftHsm hsm;
  testsupport::TempDir dir{"bench-core"};
  std::unique_ptr<Module> module;
  std::unique_ptr<Library> quiet;    // logging off; logged in to "sign-a"
  std::unique_ptr<Library> logging;  // logging on; logged in to "sign-b"
  int quietSignSlot = -1, loggingSignSlot = -1;
  std::map<int, int> listingSlot;  // certificate count -> slot index (of the quiet copy)
  std::map<int, CK_SLOT_ID> listingSlotId;
  CK_SLOT_ID signSlotId = 0;

  static World& get();

 private:
  World();
};

std::string hexOf(const unsigned char* p, size_t n);

}  // namespace bench_core
