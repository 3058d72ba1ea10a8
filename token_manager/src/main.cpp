// Tovelin_Token_Manager: the administrator's program over the token module.
#include <cstdio>
#include <string>

#include "headless_view.h"
#include "manager.h"

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  tokman::HeadlessView view;
  tokman::TokenManager manager(view, tokman::loadSettings());
  int rc = manager.start(commandLine);
  for (const auto& m : view.messages()) std::fprintf(stderr, "%s: %s\n", m.title.c_str(), m.text.c_str());
  return rc;
}
