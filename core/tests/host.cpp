/*
 * Loads a private copy of the library and calls its exports with C++ types. The constructor puts
 * the files in place first and opens the library last. Each wrapper then looks its export up by
 * name, passes a status preset to kUnset and returns what the call left there. startAndIndexTokens
 * chains the wrappers in the order the library needs: start, bind, count, then read each slot.
 */
#include "host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testsupport/testsupport.h"

namespace kmtvxe_test {

std::string binDir() { return VELMORIN_BIN_DIR; }
std::string softhsmModule() { return testsupport::SoftHsm::kModulePath; }
std::string fakeModule() { return binDir() + "/fakep11.so"; }
std::string fakeNullEntryModule() { return binDir() + "/fakep11_nullentry.so"; }

Host::Host(const std::string& dir, const std::string& cfgText) : dir_(dir) {
  testsupport::writeFile(dir_ + "/kmtvxe.so", testsupport::readFile(binDir() + "/kmtvxe.so"));
  const std::string engine = binDir() + "/kmtvxe_p11engine.so";
  if (testsupport::fileExists(engine))
    testsupport::writeFile(dir_ + "/kmtvxe_p11engine.so", testsupport::readFile(engine));
  // Written before dlopen, so the file is there whenever the library first reads it.
  if (!cfgText.empty()) testsupport::writeFile(dir_ + "/kmtvxe.cfg", cfgText);
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
  // keeps the library's symbols out of later lookups by other libraries.
  handle_ = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("cannot load kmtvxe.so: ") + dlerror());
}

// The library stays loaded: a bound module is never unloaded either.
Host::~Host() = default;

int Host::initVXE() {
  int st = kUnset;
  fn<initVXE_fn>("initVXE")(&st);
  return st;
}
int Host::setCryptoki(const std::string& module, const std::string& config) {
  int st = kUnset;
  fn<setCryptoki_fn>("setCryptoki")(module.c_str(), config.c_str(), &st);
  return st;
}
int Host::initENG(const char* d) {
  int st = kUnset;
  fn<initENG_fn>("initENG")(d, &st);
  return st;
}
int Host::getEventLog(int code, std::string& text) {
  int st = kUnset;
  // The 0x7f filling exposes a library that writes nothing or forgets the terminator: even an
  // expected empty text matches only if a zero byte was really written.
  std::string buf(4096, '\x7f');
  fn<getEventLog_fn>("getEventLog")(code, &buf[0], &st);
  text = buf.c_str();
  return st;
}
int Host::getSlotCount(int& count) {
  int st = kUnset;
  fn<getSlotCount_fn>("getSlotCount")(&count, &st);
  return st;
}
int Host::getSlotInfo(int slot, std::string& label, std::string& maker, std::string& model,
                      std::string& serial) {
  int st = kUnset;
  // Zeroed, so fields that a failed call does not write come back as empty strings.
  char l[512] = {}, m[512] = {}, mo[512] = {}, s[512] = {};
  fn<getSlotInfo_fn>("getSlotInfo")(slot, l, m, mo, s, &st);
  label = l;
  maker = m;
  model = mo;
  serial = s;
  return st;
}
std::map<std::string, int> Host::startAndIndexTokens(const std::string& module) {
  std::map<std::string, int> indexOf;
  EXPECT_EQ(initVXE(), 0);
  EXPECT_EQ(setCryptoki(module), 0);
  int count = 0;
  EXPECT_EQ(getSlotCount(count), 0);
  for (int i = 0; i < count; ++i) {
    std::string label, maker, model, serial;
    EXPECT_EQ(getSlotInfo(i, label, maker, model, serial), 0);
    // Token labels are padded with blanks, so "objs" followed by blanks becomes "objs". A label
    // without a blank is kept whole, as find returns npos. If two tokens share the first word, the
    // later slot wins.
    indexOf[label.substr(0, label.find(' '))] = i;
  }
  return indexOf;
}
int Host::checkToken(int slot, int& present) {
  int st = kUnset;
  fn<checkToken_fn>("checkToken")(slot, &present, &st);
  return st;
}
int Host::getTokenSessionInfo(int slot, int info[4]) {
  int st = kUnset;
  fn<getTokenSessionInfo_fn>("getTokenSessionInfo")(slot, info, &st);
  return st;
}
int Host::login(int userType, int slot, const char* pin) {
  int st = kUnset;
  fn<login_fn>("login")(userType, slot, pin, &st);
  return st;
}
int Host::logout(int slot) {
  int st = kUnset;
  fn<logout_fn>("logout")(slot, &st);
  return st;
}
int Host::initializeToken(int slot, const char* label, const char* soPin) {
  int st = kUnset;
  fn<initializeToken_fn>("initializeToken")(slot, label, soPin, &st);
  return st;
}
int Host::initializeUserPIN(int slot, const char* userPin, const char* soPin) {
  int st = kUnset;
  fn<initializeUserPIN_fn>("initializeUserPIN")(slot, userPin, soPin, &st);
  return st;
}
int Host::changePIN(const char* oldPin, const char* newPin) {
  int st = kUnset;
  fn<changePIN_fn>("changePIN")(oldPin, newPin, &st);
  return st;
}
int Host::loginCountDown(int a1, int a2, int& remaining) {
  int st = kUnset;
  fn<loginCountDown_fn>("loginCountDown")(a1, a2, &remaining, &st);
  return st;
}

}  // namespace kmtvxe_test
