// Quillcard loaded from a folder of the test's own beside the token module, over simulated tokens and a
// reader-to-token map written as the reader service would; the card layer's side is played by the test.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "cardmod.h"
#include "plat/registry.h"
#include "plat/dynload.h"
#include "slot_map.h"
#include "testsupport/tempdir.h"
#include "tovsim/simulator.h"

namespace quill_test {

inline std::string serialOf(int n) { return "TV0000000000" + std::to_string(1000 + n); }

const std::string kUserPin = "12345678", kSoPin = "87654321";

// The public parts of an RSA key, big-endian.
struct KeyParts {
  std::string modulus, exponent;
};
KeyParts rsaKey();
// A self-signed certificate over a fresh key; the key's parts come back through k.
std::string makeCert(const std::string& cn, KeyParts* k);

// The virtual card's answer-to-reset for a reader unit (any digit, for the unknown-card case).
std::vector<uint8_t> atrOf(char digit);
std::u16string cardNameOf(int unit);

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs in token n (serial serialOf(n)) whose user and SO PINs allow maxFailedLogins tries; config tweaks
  // through the returned id.
  std::string attach(int n, uint32_t maxFailedLogins = 10);
  // Writes map entry i: reader unit and token serial (empty: zero bytes).
  void mapEntry(size_t i, uint8_t unit, const std::string& serial);
  void setRegistryDword(const std::string& key, const std::string& name, uint32_t value);
  void setOsVersion(const std::string& version);
  // Loads the minidriver (binds the token module, as at load).
  void load();
  // A card data block as the card layer fills it, for the ATR and card name of the given units.
  void prepare(int atrUnit, int nameUnit, DWORD version = 7);
  DWORD acquire(DWORD flags = 0) { return acquire_(&card_, flags); }
  // Acquires a version-7 context on unit 0 bound to token 0 (PINs with maxFailedLogins tries).
  void acquireUnit0(uint32_t maxFailedLogins = 10);

  // A trace file of the test's drive folder ("Quillcard.log" or "seedwardensrv.log"); empty when missing.
  std::string trace(const char* file = "Quillcard.log");

  // A host of the token module in this process: the same instance the minidriver bound (same file), with
  // a session on the first token, logged in as the user.
  void openToken();
  void closeToken();
  CK_OBJECT_HANDLE addPublicKey(const KeyParts& k, const std::string& id, const std::string& label,
                                bool encrypt);
  // A certificate object whose value the container view never parses.
  CK_OBJECT_HANDLE addCertificate(const std::string& id, const std::string& label);

  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<tovsim::Simulator> sim_;
  plat::Library lib_;
  PFN_CARD_ACQUIRE_CONTEXT acquire_ = nullptr;
  std::vector<uint8_t> atr_;
  std::u16string name_;
  CARD_DATA card_{};
  std::unique_ptr<rdrsvc::SlotMap> map_;
  plat::Library token_;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SESSION_HANDLE s_ = 0;
};

}  // namespace quill_test
