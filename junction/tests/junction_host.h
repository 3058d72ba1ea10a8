// Test helpers: a private copy of the junction with its configuration file beside it, loaded the way a host
// loads it, and copies of the scriptable stub module.
#pragma once
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <functional>
#include <string>

#include "testsupport/testsupport.h"

namespace junction_test {

std::string binDir();

// Copies the stub module into the folder as <name>.so with <name>.script; returns the module's path.
std::string stubModule(const testsupport::TempDir& dir, const std::string& name, const std::string& script);
// The calls the stub copy <name> has logged so far.
std::string stubCalls(const testsupport::TempDir& dir, const std::string& name);

// The junction copied into dir (as Pkcs11-Junction.so) with cfgText as Pkcs11-Junction.cfg (none when
// empty), loaded with dlopen.
class Junction {
 public:
  Junction(const testsupport::TempDir& dir, const std::string& cfgText);
  ~Junction();
  Junction(const Junction&) = delete;
  Junction& operator=(const Junction&) = delete;

  const std::string& path() const { return path_; }
  // C_GetFunctionList through the export; null when it fails.
  CK_FUNCTION_LIST_PTR list();
  CK_RV getFunctionList(CK_FUNCTION_LIST_PTR* out);
  int setConfigurationStatic(const char* text);
  // The virtual slot IDs (tokenPresent as given).
  std::vector<CK_SLOT_ID> slots(bool tokenPresent = false);

 private:
  std::string path_;
  void* handle_ = nullptr;
};

// A [LOG] section that writes one shared log file at path, and the [Cryptoki] list of the modules.
std::string configText(const std::string& logPath, const std::vector<std::string>& modules,
                       const std::string& extra = "");

// Lines of text that contain needle.
size_t countOf(const std::string& text, const std::string& needle);

// What a child of runWithin did: whether it ended within the limit, its exit code, its standard error.
struct ChildOutcome {
  bool ended = false;
  int exitCode = -1;
  std::string err;
};

// Runs fn in a forked child with its standard error collected, and waits until the child ends or the
// limit passes; a child that is still running then is killed. For calls that might block for ever.
// Call it while the test runs no other thread.
ChildOutcome runWithin(std::chrono::seconds limit, const std::function<int()>& fn);

}  // namespace junction_test
