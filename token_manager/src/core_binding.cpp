/*
 * Loads the core library at run time and wraps its C entry points as methods that return a status.
 * A successful bind must come first, since login, setSignMech and exGenCsr call through the
 * pointers it resolves. When bind fails, error_ holds the reason, with status codes put into words
 * by coreResultText.
 */
#include "core_binding.h"

#include <openssl/crypto.h>

#include <unordered_map>
#include <vector>

#include "frame/result_codes.def"

namespace tokman {

namespace {

constexpr size_t kOutputSize = 10000;

// Built on the first lookup and kept for the rest of the run. Codes without a text get no entry,
// and when two rows share a value emplace keeps the first.
const std::unordered_map<int, const char*>& resultTexts() {
  static const std::unordered_map<int, const char*> table = [] {
    std::unordered_map<int, const char*> m;
#define TOKMAN_RESULT_ROW(name, value, text) \
  if (text) m.emplace(value, text);
#define TOKMAN_RESULT_ALIAS(name, target)
    KMTVXE_RESULT_CODES(TOKMAN_RESULT_ROW, TOKMAN_RESULT_ALIAS)
#undef TOKMAN_RESULT_ROW
#undef TOKMAN_RESULT_ALIAS
    return m;
  }();
  return table;
}

}  // namespace

std::string coreResultText(int code) {
  auto it = resultTexts().find(code);
  return it == resultTexts().end() ? "Unknown return code" : it->second;
}

// libraryPath matters only while the library is closed. A later bind keeps the loaded library but
// repeats initVXE and setCryptoki, so a failed call can be tried again.
int CoreLibrary::bind(const std::string& libraryPath, const std::string& modulePath) {
  error_.clear();
  if (!lib_.isOpen()) {
    if (!lib_.open(libraryPath)) {
      // The loader's words start with the path as a rule; say it once.
      const std::string& why = lib_.error();
      error_ = why.compare(0, libraryPath.size(), libraryPath) == 0 ? why : libraryPath + ": " + why;
      return kBindNoLibrary;
    }
    initVXE_ = reinterpret_cast<initVXE_fn>(lib_.symbol("initVXE"));
    setCryptoki_ = reinterpret_cast<setCryptoki_fn>(lib_.symbol("setCryptoki"));
    login_ = reinterpret_cast<login_fn>(lib_.symbol("login"));
    setSignMech_ = reinterpret_cast<setSignMech_fn>(lib_.symbol("setSignMech"));
    exGenCSR_ = reinterpret_cast<exGenCSR_fn>(lib_.symbol("exGenCSR"));
    if (!initVXE_ || !setCryptoki_ || !login_ || !setSignMech_ || !exGenCSR_) {
      // A library without every entry point is not one the program can use.
      error_ = libraryPath + ": lacks one of initVXE, setCryptoki, login, setSignMech and exGenCSR";
      // Closing makes isOpen false again, so the next bind starts with a fresh load.
      unload();
      return kBindNoLibrary;
    }
  }
  int status = -1;
  initVXE_(&status);
  if (status != 0) {
    error_ = "initVXE answered " + std::to_string(status) + " " + coreResultText(status);
    return kBindInitFailed;
  }
  // initVXE left 0 here; without the reset, a setCryptoki that wrote no status would pass for a
  // success.
  status = -1;
  // The path the program loaded the module from, so that the library gets the same instance.
  setCryptoki_(modulePath.c_str(), "", &status);
  if (status == 0) return kBindOk;
  error_ =
      "setCryptoki for " + modulePath + " answered " + std::to_string(status) + " " + coreResultText(status);
  return kBindCryptokiFailed;
}

// The pointers lead into the library being closed, so they are cleared with it.
void CoreLibrary::unload() {
  lib_.close();
  initVXE_ = nullptr;
  setCryptoki_ = nullptr;
  login_ = nullptr;
  setSignMech_ = nullptr;
  exGenCSR_ = nullptr;
}

int CoreLibrary::login(int userType, int position, const std::string& pin) {
  int status = -1;
  login_(userType, position, pin.c_str(), &status);
  return status;
}

int CoreLibrary::setSignMech() {
  PssParams params[2] = {{0, 0}, {0, 0}};  // three zero 32-bit words, and room to spare
  int status = -1;
  setSignMech_(1, 0, 1, params, &status);
  return status;
}

int CoreLibrary::exGenCsr(const CsrInputs& in, std::string& base64, std::string& pem) {
  // Slots past the 16 subject and 6 alternative names stay valid empty strings. The pointers
  // borrow from in, which must not change during the call.
  std::vector<const char*> subject(150, ""), alt(150, "");
  for (size_t i = 0; i < in.subject.size(); ++i) subject[i] = in.subject[i].c_str();
  for (size_t i = 0; i < in.altNames.size(); ++i) alt[i] = in.altNames[i].c_str();
  std::string b64(kOutputSize, '\0'), pemOut(kOutputSize, '\0');
  int status = -1;
  exGenCSR_(in.keyId.c_str(), subject.data(), alt.data(), in.keyBits, 0, 0, 0, in.keyUsage.c_str(),
            in.extendedKeyUsage.c_str(), b64.data(), pemOut.data(), &status);
  if (status == 0) {
    // c_str cuts the 10000-byte buffer at its first NUL, which leaves just the text.
    base64 = b64.c_str();
    pem = pemOut.c_str();
  }
  return status;
}

}  // namespace tokman
