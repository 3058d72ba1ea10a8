// The modules the junction stands in front of: one position per configured path, in configuration order,
// with the module's function list when it loaded. Positions are the modules' identity for numbering.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "p11.h"

namespace junction {

struct ModulePosition {
  std::string path;
  CK_FUNCTION_LIST_PTR functions = nullptr;  // null when the module did not load
  std::string failure;                       // why it did not load
};

class ModuleTable {
 public:
  std::vector<ModulePosition> snapshot() const;
  // The function lists in position order, null where a module did not load.
  std::vector<CK_FUNCTION_LIST_PTR> functionLists() const;
  bool anyLoaded() const;
  size_t count() const;
  bool hasPath(const std::string& path) const;
  void reset(std::vector<ModulePosition> positions);
  void append(ModulePosition p);
  void removeAt(size_t index);
  // Position of a module's first appearance, or -1.
  int positionOf(CK_FUNCTION_LIST_PTR functions) const;

 private:
  mutable std::mutex lock_;
  std::vector<ModulePosition> positions_;
};

// Loads a module file and takes its function list; the file stays loaded for the life of the process.
// Each failure is told once, naming the path and the reason, on standard error and in the call log, and
// why receives the reason.
bool loadModule(const std::string& path, CK_FUNCTION_LIST_PTR* functions, std::string& why);
// Tells that a configuration text named a module the file does not allow; gives the reason.
std::string refuseNotAllowed(const std::string& path);

// The junction's own function list, handed to hosts.
CK_FUNCTION_LIST_PTR junctionFunctionList();

// Reads the configuration, sets up the call log and loads every listed module.
CK_RV junctionStartup();

}  // namespace junction
