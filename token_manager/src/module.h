// The program's binding of the token module: loaded by path, its function list taken and the module
// initialised, the way the token manager loads it beside itself.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "plat/dynload.h"

namespace tokman {

// File name of the token module, looked for in the program's own folder.
constexpr const char* kModuleFileName = "tovelin11.so";

// loadPkcs11Module results.
enum LoadResult : int {
  kLoadOk = 0,
  kLoadNoLibrary = 1,
  kLoadNoFunctionList = 2,
  kLoadFunctionListFailed = 3,
  kLoadInitializeFailed = 4,
};

class Pkcs11Module {
 public:
  // Loads the module at path, takes "C_GetFunctionList", calls it and C_Initialize(NULL).
  LoadResult load(const std::string& path);
  CK_FUNCTION_LIST* functions() const { return f_; }
  const std::string& path() const { return path_; }

 private:
  plat::Library lib_;
  CK_FUNCTION_LIST* f_ = nullptr;
  std::string path_;
};

// The program's folder (with its trailing "/"), from the running executable.
std::string programFolder();

}  // namespace tokman
