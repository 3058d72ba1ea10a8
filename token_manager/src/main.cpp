// Tovelin_Token_Manager: the administrator's program over the token module.
//
// With VELMORIN_DIALOG_SCRIPT set the program runs without a window: the script drives it and a
// transcript goes to "<script>.log" (see script_run.h). Otherwise it shows its window.
#include <cstdio>
#include <string>

#include "headless_view.h"
#include "manager.h"
#include "plat/settings.h"
#include "script_run.h"
#ifdef TOKMAN_WITH_QT
#include "window_qt.h"
#endif

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  std::string script = plat::dialogScript();
  if (!script.empty()) {
    tokman::HeadlessView view;
    tokman::TokenManager manager(view, tokman::loadSettings());
    int rc = manager.start(commandLine);
    if (rc != tokman::kStartOk) {
      FILE* t = std::fopen((script + ".log").c_str(), "a");
      if (t) {
        std::fputs(tokman::transcriptOfMessages(view).c_str(), t);
        std::fclose(t);
      }
      return rc;
    }
    bool ok = tokman::runScript(script, script + ".log", view, manager);
    manager.shutdown();
    return ok ? 0 : 3;
  }
#ifdef TOKMAN_WITH_QT
  return tokman::runWindow(argc, argv, commandLine);
#else
  std::fprintf(stderr, "This build has no window; set VELMORIN_DIALOG_SCRIPT to run from a script.\n");
  return 3;
#endif
}
