#include "card_fixture.h"

#include <cstdlib>
#include <cstring>

#include "plat/ipc.h"
#include "plat/registry.h"
#include "slot_map.h"
#include "testsupport/util.h"

namespace quill_test {

std::vector<uint8_t> atrOf(char digit) {
  std::vector<uint8_t> atr = {0x3B, 0x8E, 0x40, 0x14, 0x48};
  std::string text = std::string("Tovelin V R ") + digit;
  atr.insert(atr.end(), text.begin(), text.end());
  return atr;
}

std::u16string cardNameOf(int unit) { return u"Tovelin Token " + std::u16string(1, u'0' + unit); }

void CardTest::SetUp() {
  dir_ = std::make_unique<testsupport::TempDir>("quill");
  testsupport::uniqueIpcPrefix();
  std::string devices = dir_->file("devices");
  setenv("VELMORIN_DEVICE_DIR", devices.c_str(), 1);
  setenv("VELMORIN_REGISTRY_DIR", dir_->makeDir("registry").c_str(), 1);
  for (const char* so : {"Quillcard.so", "tovelin11.so"})
    testsupport::writeFile(dir_->file(so), testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/" + so));
  sim_ = std::make_unique<tovsim::Simulator>(devices);
  map_ = std::make_unique<rdrsvc::SlotMap>();
  ASSERT_TRUE(map_->create());
}

void CardTest::TearDown() {
  if (acquire_ && card_.pvVendorSpecific && card_.pfnCardDeleteContext) card_.pfnCardDeleteContext(&card_);
  // The minidriver keeps the token module for the process's life; the simulator goes with the test.
  lib_.release();
  sim_.reset();
  map_.reset();
  plat::SharedMemory::remove(rdrsvc::kSlotMapName);
}

std::string CardTest::attach(int n, uint32_t maxFailedLogins) {
  tovsim::TokenConfig c;
  c.id = "tok" + std::to_string(n);
  c.serial = serialOf(n);
  c.userPolicy.maxFailedLogins = maxFailedLogins;
  return sim_->attach(c);
}

void CardTest::mapEntry(size_t i, uint8_t unit, const std::string& serial) {
  rdrsvc::SlotMapEntry e;
  e.unit = unit;
  memcpy(e.serial.data(), serial.data(), std::min(serial.size(), e.serial.size()));
  map_->write(i, e);
}

void CardTest::setRegistryDword(const std::string& key, const std::string& name, uint32_t value) {
  ASSERT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, key), 0);
  std::string data(4, '\0');
  memcpy(data.data(), &value, 4);
  ASSERT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, key, name, data), 0);
}

void CardTest::setOsVersion(const std::string& version) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  ASSERT_EQ(plat::registryCreateKey(plat::RegistryHive::LocalMachine, key), 0);
  ASSERT_EQ(plat::registrySetValue(plat::RegistryHive::LocalMachine, key, "CurrentVersion", version), 0);
}

void CardTest::load() {
  ASSERT_TRUE(lib_.open(dir_->file("Quillcard.so"))) << lib_.error();
  acquire_ = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(lib_.symbol("CardAcquireContext"));
  ASSERT_NE(acquire_, nullptr);
}

void CardTest::prepare(int atrUnit, int nameUnit, DWORD version) {
  atr_ = atrOf(static_cast<char>('0' + atrUnit));
  name_ = cardNameOf(nameUnit);
  card_ = CARD_DATA{};
  card_.dwVersion = version;
  card_.pbAtr = atr_.data();
  card_.cbAtr = static_cast<DWORD>(atr_.size());
  card_.pwszCardName = name_.c_str();
  card_.pfnCspAlloc = malloc;
  card_.pfnCspReAlloc = realloc;
  card_.pfnCspFree = free;
  card_.hSCardCtx = 0x11;
  card_.hScard = 0x22;
}

void CardTest::acquireUnit0() {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
}

}  // namespace quill_test
