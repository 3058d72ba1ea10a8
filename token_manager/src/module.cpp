#include "module.h"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

namespace tokman {

namespace {

// Function lists the program holds for the rest of the process: a module may hand each caller a
// block of its own, which is the caller's to keep and is never given back.
// Never destroyed, so that the lists stay the program's until it ends.
std::vector<CK_FUNCTION_LIST*>& keptLists() {
  static auto* lists = new std::vector<CK_FUNCTION_LIST*>;
  return *lists;
}
std::mutex keptListsLock;

}  // namespace

LoadResult Pkcs11Module::load(const std::string& path) {
  if (!lib_.open(path)) return kLoadNoLibrary;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(lib_.symbol("C_GetFunctionList"));
  if (!get) {
    lib_.close();
    return kLoadNoFunctionList;
  }
  CK_FUNCTION_LIST* f = nullptr;
  if (get(&f) != CKR_OK || !f) {
    lib_.close();
    return kLoadFunctionListFailed;
  }
  f_ = f;
  path_ = path;
  {
    std::lock_guard<std::mutex> g(keptListsLock);
    keptLists().push_back(f);
  }
  // Anything but 0 fails, also "already initialised": the program is the module's first binder.
  if (f_->C_Initialize(nullptr) != CKR_OK) return kLoadInitializeFailed;
  return kLoadOk;
}

std::string programFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  return plat::folderOf(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace tokman
