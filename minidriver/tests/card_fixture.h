// Quillcard loaded from a folder of the test's own beside the token module, over simulated tokens and a
// reader-to-token map written as the reader service would; the card layer's side is played by the test.
#pragma once

#include <gtest/gtest.h>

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

// The virtual card's answer-to-reset for a reader unit (any digit, for the unknown-card case).
std::vector<uint8_t> atrOf(char digit);
std::u16string cardNameOf(int unit);

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs in token n (serial serialOf(n)); config tweaks through the returned id.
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
  // Acquires a version-7 context on unit 0 bound to token 0.
  void acquireUnit0();

  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<tovsim::Simulator> sim_;
  plat::Library lib_;
  PFN_CARD_ACQUIRE_CONTEXT acquire_ = nullptr;
  std::vector<uint8_t> atr_;
  std::u16string name_;
  CARD_DATA card_{};
  std::unique_ptr<rdrsvc::SlotMap> map_;
};

}  // namespace quill_test
