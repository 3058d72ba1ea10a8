#include "modules.h"

#include <sys/stat.h>

#include <cstdio>

#include "config.h"
#include "plat/dynload.h"
#include "plat/p11_functions.h"
#include "state.h"

namespace junction {

std::vector<ModulePosition> ModuleTable::snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return positions_;
}

std::vector<CK_FUNCTION_LIST_PTR> ModuleTable::functionLists() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<CK_FUNCTION_LIST_PTR> lists;
  lists.reserve(positions_.size());
  for (const auto& p : positions_) lists.push_back(p.functions);
  return lists;
}

bool ModuleTable::anyLoaded() const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& p : positions_)
    if (p.functions) return true;
  return false;
}

size_t ModuleTable::count() const {
  std::lock_guard<std::mutex> g(lock_);
  return positions_.size();
}

bool ModuleTable::hasPath(const std::string& path) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& p : positions_)
    if (p.path == path) return true;
  return false;
}

void ModuleTable::reset(std::vector<ModulePosition> positions) {
  std::lock_guard<std::mutex> g(lock_);
  positions_ = std::move(positions);
}

void ModuleTable::append(ModulePosition p) {
  std::lock_guard<std::mutex> g(lock_);
  positions_.push_back(std::move(p));
}

void ModuleTable::removeAt(size_t index) {
  std::lock_guard<std::mutex> g(lock_);
  if (index < positions_.size()) positions_.erase(positions_.begin() + static_cast<long>(index));
}

int ModuleTable::positionOf(CK_FUNCTION_LIST_PTR functions) const {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < positions_.size(); ++i)
    if (positions_[i].functions == functions) return static_cast<int>(i);
  return -1;
}

namespace {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The junction as its own module would call itself for ever.
void refuseSelf(const std::string& path) {
  std::fprintf(stderr, "Pkcs11-Junction: %s is this junction itself; it is not loaded\n", path.c_str());
  logLine(formatLogText("Refused: \"%s\" is this junction\n", path.c_str()));
}

}  // namespace

bool loadModule(const std::string& path, CK_FUNCTION_LIST_PTR* functions) {
  if (sameFile(path, plat::modulePathOf(reinterpret_cast<const void*>(&junctionFunctionList)))) {
    refuseSelf(path);
    return false;
  }
  plat::Library lib;
  if (!lib.open(path)) {
    std::fprintf(stderr, "sc_dlopen failed: %s\n", "LoadLibrary/GetProcAddress failed");
    return false;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib.symbol("C_GetFunctionList"));
  if (!getList) return false;
  // The same file reached by a name the check above could not follow (a bare name the loader searched).
  if (getList == &::C_GetFunctionList) {
    refuseSelf(path);
    return false;
  }
  CK_FUNCTION_LIST_PTR list = nullptr;
  CK_RV rv = getList(&list);
  if (rv != CKR_OK) {
    std::fprintf(stderr, "C_GetFunctionList failed %lx", rv);
    return false;
  }
  // A module that hands out the junction's own list (a wrapper around it) would forward to itself.
  if (list == junctionFunctionList()) {
    refuseSelf(path);
    return false;
  }
  *functions = list;
  // Loaded modules are never released: their function lists and threads live as long as the process.
  lib.release();
  return list != nullptr;
}

CK_FUNCTION_LIST_PTR junctionFunctionList() {
#define VELMORIN_P11_ENTRY(name) name,
  static CK_FUNCTION_LIST list = {{2, 1}, VELMORIN_P11_FUNCTIONS(VELMORIN_P11_ENTRY)};
#undef VELMORIN_P11_ENTRY
  return &list;
}

CK_RV junctionStartup() {
  auto config = JunctionConfig::open();
  if (!config) return CKR_GENERAL_ERROR;
  setupCallLog(config->logSettings());
  const std::vector<std::string> paths = config->moduleList();

  JunctionState& st = junctionState();
  st.modules.reset({});
  logLine(formatLogText("Junctor Starts - Version = %d.%d.%d.%d\n", 3, 104, 0, 1));
  st.modulesChanged = false;

  std::vector<ModulePosition> positions;
  bool anyLoaded = false;
  for (const std::string& path : paths) {
    ModulePosition p{path, nullptr};
    if (!config->allows(path)) {
      std::fprintf(stderr, "module not allowed by the junction's configuration file: %s\n", path.c_str());
      logLine(formatLogText("Not allowed: \"%s\"\n", path.c_str()));
    } else if (loadModule(path, &p.functions)) {
      logLine(formatLogText("Loaded: \"%s\"\n", path.c_str()));
      anyLoaded = true;
    } else {
      p.functions = nullptr;
    }
    positions.push_back(std::move(p));
  }
  st.modules.reset(std::move(positions));
  return anyLoaded ? CKR_OK : CKR_GENERAL_ERROR;
}

}  // namespace junction
