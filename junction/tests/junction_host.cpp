#include "junction_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace junction_test {

std::string binDir() { return VELMORIN_BIN_DIR; }

std::string stubModule(const testsupport::TempDir& dir, const std::string& name, const std::string& script) {
  const std::string path = dir.file(name + ".so");
  testsupport::writeFile(path, testsupport::readFile(binDir() + "/stubp11.so"));
  testsupport::writeFile(dir.file(name + ".script"), script);
  return path;
}

std::string stubCalls(const testsupport::TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name + ".calls");
  return testsupport::fileExists(path) ? testsupport::readFile(path) : std::string();
}

Junction::Junction(const testsupport::TempDir& dir, const std::string& cfgText) {
  path_ = dir.file("Pkcs11-Junction.so");
  testsupport::writeFile(path_, testsupport::readFile(binDir() + "/Pkcs11-Junction.so"));
  if (!cfgText.empty()) testsupport::writeFile(dir.file("Pkcs11-Junction.cfg"), cfgText);
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(dlerror());
}

Junction::~Junction() {
  if (handle_) dlclose(handle_);
}

CK_RV Junction::getFunctionList(CK_FUNCTION_LIST_PTR* out) {
  auto fn = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  return fn(out);
}

CK_FUNCTION_LIST_PTR Junction::list() {
  CK_FUNCTION_LIST_PTR l = nullptr;
  return getFunctionList(&l) == CKR_OK ? l : nullptr;
}

int Junction::setConfigurationStatic(const char* text) {
  auto fn = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "SetConfigurationStatic"));
  return fn(text);
}

std::vector<CK_SLOT_ID> Junction::slots(bool tokenPresent) {
  CK_FUNCTION_LIST_PTR l = list();
  CK_ULONG n = 0;
  EXPECT_EQ(l->C_GetSlotList(tokenPresent, nullptr, &n), CKR_OK);
  std::vector<CK_SLOT_ID> ids(n);
  EXPECT_EQ(l->C_GetSlotList(tokenPresent, ids.data(), &n), CKR_OK);
  ids.resize(n);
  return ids;
}

std::string configText(const std::string& logPath, const std::vector<std::string>& modules,
                       const std::string& extra) {
  std::string t = "[LOG]\nACTIVE=" + std::string(logPath.empty() ? "false" : "true") + "\n";
  if (!logPath.empty()) t += "PATH=" + logPath + "\n";
  t += "[Cryptoki]\n";
  for (size_t i = 0; i < modules.size(); ++i) t += "LIBRARY_" + std::to_string(i) + "=" + modules[i] + "\n";
  return t + extra;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace junction_test
