// A test host for kmtvxe.so: loads a private copy of the library by path (so that its configuration
// and log files stay in the test's folder) and takes each export by name, as the real hosts do.
#pragma once
#include <dlfcn.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "fresh_process.h"
#include "kmtvxe/kmtvxe.h"

namespace kmtvxe_test {

std::string binDir();
std::string softhsmModule();
std::string fakeModule();
std::string fakeNullEntryModule();

class Host {
 public:
  // Copies kmtvxe.so into dir (with the engine beside it when one is built), writes cfgText as
  // dir/kmtvxe.cfg when not empty, and loads the copy.
  explicit Host(const std::string& dir, const std::string& cfgText = "");
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& dir() const { return dir_; }
  std::string libraryPath() const { return dir_ + "/kmtvxe.so"; }

  template <typename Fn>
  Fn fn(const char* name) const {
    void* p = dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string("export missing: ") + name);
    return reinterpret_cast<Fn>(p);
  }

  // Wrappers returning the status; the status is preset so that an unwritten one shows.
  static constexpr int kUnset = -77777;
  int initVXE();
  int setCryptoki(const std::string& module, const std::string& config = "");
  int initENG(const char* dir);
  int getEventLog(int code, std::string& text);
  int getSlotCount(int& count);
  int getSlotInfo(int slot, std::string& label, std::string& maker, std::string& model, std::string& serial);
  int checkToken(int slot, int& present);
  int getTokenSessionInfo(int slot, int info[4]);
  int login(int userType, int slot, const char* pin);
  int logout(int slot);
  int initializeToken(int slot, const char* label, const char* soPin);
  int initializeUserPIN(int slot, const char* userPin, const char* soPin);
  int changePIN(const char* oldPin, const char* newPin);
  int loginCountDown(int a1, int a2, int& remaining);

  // Starts the library, binds the module and maps each token's label (up to its first blank) to its
  // slot index; test failures are recorded, not thrown.
  std::map<std::string, int> startAndIndexTokens(const std::string& module);

 private:
  std::string dir_;
  void* handle_ = nullptr;
};

}  // namespace kmtvxe_test
