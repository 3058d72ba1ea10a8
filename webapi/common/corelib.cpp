#include "webapi/corelib.h"

#include <unistd.h>

#include <cerrno>

#include "kmtvxe/kmtvxe.h"
#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"

namespace webapi {

CoreLibrary::~CoreLibrary() {
  // Never unloaded, not even at exit: a thread the library started (its slot watcher) runs its code
  // until the process ends.
  for (auto& lib : libs_) lib->release();
}

void CoreLibrary::configure(const std::string& folder, bool capiEdition) {
  // Looked up beside the program, as Windows looks in the program's folder first.
  path_ = folder + (capiEdition ? "kmtvxe_capi.so" : "kmtvxe.so");
}

int CoreLibrary::load(std::string& errorText, int* status) {
  errorText.clear();
  if (hook_) hook_("initVXE");
  std::unique_lock<std::mutex> lock(mu_);
  symbols_.clear();
  auto lib = std::make_unique<plat::Library>();
  int loadErrno = 0;
  if (access(path_.c_str(), R_OK) != 0) loadErrno = errno;
  if (loadErrno != 0 || !lib->open(path_)) {
    current_ = nullptr;
    errno = loadErrno ? loadErrno : ENOEXEC;
    writeLog(-1, kRecordError, "");
    errorText = formatSystemError(loadErrno ? loadErrno : ENOEXEC);
    if (loadErrno == 0) errorText = lib->error() + " " + errorText;
    if (status) *status = kCoreLoadFailed;
    return 1;
  }
  // A library stays loaded for the life of the process, whatever reload follows.
  current_ = lib.get();
  libs_.push_back(std::move(lib));
  auto init = reinterpret_cast<initVXE_fn>(current_->symbol("initVXE"));
  lock.unlock();
  if (!init) return kNoCoreFunction;
  errorText = "Operation is done successfully.";
  return init(status);
}

void* CoreLibrary::symbol(const char* name) const {
  if (hook_) hook_(name);
  std::lock_guard<std::mutex> g(mu_);
  if (!current_) return nullptr;
  auto it = symbols_.find(name);
  if (it == symbols_.end()) it = symbols_.emplace(name, current_->symbol(name)).first;
  return it->second;
}

bool CoreLibrary::loaded() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_ != nullptr;
}

}  // namespace webapi
