#include "modules.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "config.h"
#include "files.h"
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
  reportProblem(path + ": this junction itself; not loaded", false);
  logLine(formatLogText("Refused: \"%s\" is this junction\n", path.c_str()));
}

// Another copy of the junction would show its modules' slots a second time, and may name this one.
void refuseCopy(const std::string& path) {
  reportProblem(path + ": a copy of the junction; not loaded", false);
  logLine(formatLogText("Refused: \"%s\" is a copy of the junction\n", path.c_str()));
}

// Whether the loaded file that holds addr is a copy of the junction: it exports the marker itself (a
// module that only links to one is judged by the function list it hands out).
bool isJunctionCode(const void* addr) {
  Dl_info where{};
  if (!addr || !dladdr(addr, &where) || !where.dli_fname || !where.dli_fname[0]) return false;
  void* h = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (!h) return false;
  void* marker = dlsym(h, "Pkcs11JunctionMarker");
  Dl_info markerWhere{};
  const bool own = marker && dladdr(marker, &markerWhere) && markerWhere.dli_fbase == where.dli_fbase;
  dlclose(h);
  return own;
}

}  // namespace

std::string refuseNotAllowed(const std::string& path) {
  reportProblem(path + ": not allowed by the junction's configuration file; not loaded", false);
  logLine(formatLogText("Not allowed: \"%s\"\n", path.c_str()));
  return "not allowed by the junction's configuration file";
}

bool loadModule(const std::string& path, CK_FUNCTION_LIST_PTR* functions, std::string& why) {
  // Gives the reason; tells it, followed by tellWith, on standard error and in the log unless tellWith is
  // null (told already).
  const auto refused = [&](std::string reason, const char* tellWith) {
    if (tellWith) reportProblem(path + ": " + reason + tellWith);
    why = std::move(reason);
    return false;
  };
  // The loader takes an empty name for the host program itself, and would bind whatever module the host
  // holds in its global scope.
  if (path.empty()) return refused("no module path", nullptr);
  if (sameFile(path, plat::modulePathOf(reinterpret_cast<const void*>(&junctionFunctionList)))) {
    refuseSelf(path);
    return refused("this junction itself", nullptr);
  }
  const std::string notAFile = moduleFileProblem(path);
  if (!notAFile.empty()) return refused(notAFile, "; not loaded");
  plat::Library lib;
  if (!lib.open(path)) return refused("sc_dlopen failed: " + lib.error(), "");
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib.symbol("C_GetFunctionList"));
  if (!getList) return refused("exports no C_GetFunctionList", "; not loaded");
  // The same file reached by a name the check above could not follow (a bare name the loader searched).
  if (getList == &::C_GetFunctionList) {
    refuseSelf(path);
    return refused("this junction itself", nullptr);
  }
  // Its C_GetFunctionList would start the copy and load its modules.
  if (isJunctionCode(reinterpret_cast<const void*>(getList))) {
    refuseCopy(path);
    return refused("a copy of the junction", nullptr);
  }
  CK_FUNCTION_LIST_PTR list = nullptr;
  CK_RV rv = getList(&list);
  if (rv != CKR_OK) return refused(formatLogText("C_GetFunctionList failed %lx", rv), "");
  // A module that hands out the junction's own list (a wrapper around it) would forward to itself; one
  // that hands out another copy's would show that copy's modules.
  if (list == junctionFunctionList()) {
    refuseSelf(path);
    return refused("this junction itself", nullptr);
  }
  if (list && (isJunctionCode(list) || isJunctionCode(reinterpret_cast<const void*>(list->C_Initialize)))) {
    refuseCopy(path);
    return refused("a copy of the junction", nullptr);
  }
  if (!list) return refused("C_GetFunctionList gave no function list", nullptr);
  *functions = list;
  // Loaded modules are never released: their function lists and threads live as long as the process.
  lib.release();
  return true;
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
  config->report();
  const std::vector<std::string> paths = config->moduleList();

  JunctionState& st = junctionState();
  st.modules.reset({});
  logLine(formatLogText("Junctor Starts - Version = %d.%d.%d.%d\n", 3, 104, 0, 1));
  st.modulesChanged = false;

  std::vector<ModulePosition> positions;
  bool anyLoaded = false;
  for (const std::string& path : paths) {
    ModulePosition p{path, nullptr, config->moduleEntryProblem(positions.size())};
    if (!p.failure.empty()) {
      // Named with its lines when the configuration was reported.
    } else if (!config->allows(path)) {
      p.failure = refuseNotAllowed(path);
    } else if (loadModule(path, &p.functions, p.failure)) {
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
