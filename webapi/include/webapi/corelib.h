// The core library binding: loaded by file name from the program's folder, exports taken by name at
// each call. Safe to use from several threads (the slot watcher reloads it on any connection thread);
// libraries are never unloaded, so an export taken stays callable.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat/dynload.h"

namespace webapi {

class CoreLibrary {
 public:
  CoreLibrary() = default;
  ~CoreLibrary();
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;
  // "kmtvxe.so", or "kmtvxe_capi.so" in the CAPI edition, in folder (with its trailing "/").
  void configure(const std::string& folder, bool capiEdition);
  const std::string& path() const { return path_; }

  // Loads (again) and calls initVXE. Returns 0 when the library loaded and initVXE ran (its status in
  // *status), 2000 when initVXE is missing (status untouched), and 1 when the library cannot be loaded
  // (status 2100; errorText receives the system's text). A reload keeps earlier handles loaded.
  int load(std::string& errorText, int* status);
  bool loaded() const;

  // An export by name, or null when it is missing or nothing is loaded. Each name is looked up once
  // per loaded library.
  void* symbol(const char* name) const;
  template <class Fn>
  Fn fn(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

  // Called with the name of every export taken (before it is called) and with "initVXE" at each load,
  // on the caller's thread: lets a program learn of calls that may change what the tokens show.
  using TakeHook = void (*)(const char* name);
  void setTakeHook(TakeHook hook) { hook_ = hook; }

 private:
  std::string path_;
  // Every library loaded so far stays loaded; look-ups use the latest good one.
  std::vector<std::unique_ptr<plat::Library>> libs_;
  plat::Library* current_ = nullptr;
  mutable std::map<std::string, void*> symbols_;  // of current_
  TakeHook hook_ = nullptr;
  mutable std::mutex mu_;
};

}  // namespace webapi
