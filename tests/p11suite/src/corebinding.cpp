// The module bound through the core library, as the web API programs bind it: a fresh process loads
// the core library, binds the module with setCryptoki, lists the tokens, logs the user in and out, and
// ends without finalising anything, as those hosts do.
#include <dlfcn.h>

#include <iostream>
#include <sstream>

#include "kmtvxe/kmtvxe.h"
#include "names.h"
#include "suite.h"
#include "testsupport/process.h"

namespace p11suite {

namespace {

constexpr int kUnset = -77777;

template <typename Fn>
Fn exportOf(void* lib, const char* name) {
  return reinterpret_cast<Fn>(dlsym(lib, name));
}

}  // namespace

void runCoreBinding(Context& c, const std::string& selfPath) {
  testsupport::CommandResult result;
  c.report.rule(
      "core-binding", "The core library binds the module, lists the token and logs in", [&](Rule& r) {
        if (c.o.pin.empty()) return r.skip("no user PIN given");
        std::vector<std::string> argv = {selfPath,        "--core-child", "--core",
                                         c.o.coreLibrary, "--module",     c.o.modulePath};
        if (c.o.token.slot)
          argv.insert(argv.end(), {"--slot", std::to_string(*c.o.token.slot)});
        else
          argv.insert(argv.end(), {"--token", c.o.token.label});
        result = testsupport::runCommand(argv, c.o.pin + "\n");
        std::istringstream out(result.out);
        for (std::string line; std::getline(out, line);)
          if (line.rfind("FAIL ", 0) == 0) r.fail(line.substr(5));
        r.check(result.out.find("core binding ok") != std::string::npos || r.failed(),
                "the host process ended before it was done (status " + std::to_string(result.exitCode) + ")");
      });
  c.report.rule("host-exit", "A host that exits without finalising the module ends normally", [&](Rule& r) {
    if (c.o.pin.empty()) return r.skip("no user PIN given");
    // The hosts of the core library never finalise the module: it must survive their exit.
    r.check(result.exitCode == 0 || result.exitCode == 1,
            "the host process ended with status " + std::to_string(result.exitCode) +
                (result.err.empty() ? "" : ": " + result.err.substr(0, 600)));
  });
}

int runCoreBindingChild(const Options& o) {
  bool ok = true;
  auto step = [&](const std::string& what, int status, int want = 0) {
    if (status == want) return true;
    std::cout << "FAIL " << what << " gave status " << status << ", expected " << want << std::endl;
    ok = false;
    return false;
  };
  void* lib = dlopen(o.coreLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::cout << "FAIL cannot load " << o.coreLibrary << ": " << dlerror() << std::endl;
    return 1;
  }
  int st = kUnset;
  exportOf<initVXE_fn>(lib, "initVXE")(&st);
  if (!step("initVXE", st)) return 1;
  st = kUnset;
  exportOf<setCryptoki_fn>(lib, "setCryptoki")(o.modulePath.c_str(), "", &st);
  if (!step("setCryptoki(" + o.modulePath + ")", st)) return 1;

  int count = 0;
  st = kUnset;
  exportOf<getSlotCount_fn>(lib, "getSlotCount")(&count, &st);
  if (!step("getSlotCount", st)) return 1;
  int index = -2;
  std::string labels;
  for (int i = 0; i < count; ++i) {
    char l[512] = {}, maker[512] = {}, model[512] = {}, serial[512] = {};
    int info[4] = {};
    st = kUnset;
    exportOf<getSlotInfo_fn>(lib, "getSlotInfo")(i, l, maker, model, serial, &st);
    if (!step("getSlotInfo(" + std::to_string(i) + ")", st)) continue;
    std::string text = l;
    text.erase(text.find_last_not_of(' ') + 1);
    labels += " \"" + text + "\"";
    bool match = text == o.token.label;
    if (o.token.slot) {
      // info[0] is the slot ID behind the index.
      st = kUnset;
      exportOf<getTokenSessionInfo_fn>(lib, "getTokenSessionInfo")(i, info, &st);
      match = st == 0 && static_cast<CK_SLOT_ID>(info[0]) == *o.token.slot;
    }
    if (match && index == -2) index = i;
  }
  if (index == -2) {
    std::cout << "FAIL the core library lists " << count << " tokens (" << labels << " ) but not "
              << o.token.describe() << std::endl;
    return 1;
  }
  st = kUnset;
  exportOf<login_fn>(lib, "login")(CKU_USER, index, o.pin.c_str(), &st);
  if (step("login as user at index " + std::to_string(index), st)) {
    st = kUnset;
    exportOf<logout_fn>(lib, "logout")(index, &st);
    step("logout", st);
  }
  std::cout << "core binding " << (ok ? "ok" : "failed") << std::endl;
  // Ends as the core library's hosts end: nothing finalised, nothing unloaded.
  return ok ? 0 : 1;
}

}  // namespace p11suite
