// The core library, loaded for certificate requests only: bound to the same token module instance as
// the program, asked to log in, and asked for a request signed on the token.
#pragma once

#include <array>
#include <string>

#include "kmtvxe/kmtvxe.h"
#include "plat/dynload.h"

namespace tokman {

constexpr const char* kCoreFileName = "kmtvxe.so";

// bind results.
enum BindResult : int { kBindOk = 0, kBindNoLibrary = 1, kBindInitFailed = 2, kBindCryptokiFailed = 3 };

struct CsrInputs {
  std::string keyId;                    // upper-case hex, or empty for a new key pair
  std::array<std::string, 16> subject;  // countryName, commonName, ... (empty: absent)
  std::array<std::string, 6> altNames;  // DNS, IP, e-mail, URI, UPN, GUID
  int keyBits = 2048;
  std::string keyUsage, extendedKeyUsage;
};

class CoreLibrary {
 public:
  // Loads the library when it is not loaded and resolves the five entry points (any missing: the
  // library cannot be used, kBindNoLibrary), then initVXE and setCryptoki(modulePath, "").
  int bind(const std::string& libraryPath, const std::string& modulePath);
  // Why the last bind failed: the file and the cause, or the call and its answer.
  const std::string& bindError() const { return error_; }
  void unload();
  bool loaded() const { return lib_.isOpen(); }

  int login(int userType, int position, const std::string& pin);
  // Signing settings of the token manager's requests: format 1, no hash, mechanism 1, zero parameters.
  int setSignMech();
  // 0 with the request's Base64 DER and PEM text, or the library's status.
  int exGenCsr(const CsrInputs& in, std::string& base64, std::string& pem);

 private:
  plat::Library lib_;
  std::string error_;
  initVXE_fn initVXE_ = nullptr;
  setCryptoki_fn setCryptoki_ = nullptr;
  login_fn login_ = nullptr;
  setSignMech_fn setSignMech_ = nullptr;
  exGenCSR_fn exGenCSR_ = nullptr;
};

// The core library's text for a status, "Unknown return code" for codes it has no text for.
std::string coreResultText(int code);

}  // namespace tokman
