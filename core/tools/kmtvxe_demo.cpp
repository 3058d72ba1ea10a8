// Drives kmtvxe.so as the web API programs do: loads it by path, takes each export by name, binds a
// PKCS#11 module, logs in, lists the certificates of the first token and signs a text with the key of
// the first one (PKCS#1 v1.5 over SHA-256), printing the signature as Base64. The user PIN is read
// from a file, or from standard input for "-": never from the command line, where other users see it.
//   kmtvxe_demo <kmtvxe.so> <module.so> <PIN file|-> <text to sign>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kmtvxe/kmtvxe.h"

namespace {

void* library = nullptr;

template <typename Fn>
Fn take(const char* name) {
  auto fn = reinterpret_cast<Fn>(dlsym(library, name));
  if (!fn) {
    std::fprintf(stderr, "kmtvxe_demo: no export %s\n", name);
    std::exit(2);
  }
  return fn;
}

bool check(const char* what, int status) {
  if (status == 0) return true;
  std::vector<char> text(4096);
  int s = 0;
  take<getEventLog_fn>("getEventLog")(status, text.data(), &s);
  std::fprintf(stderr, "%s failed: %d %s\n", what, status, text.data());
  return false;
}

// Splits a list of items each followed by ";".
std::vector<std::string> items(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0, end;
  while ((end = list.find(';', start)) != std::string::npos) {
    out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: kmtvxe_demo <kmtvxe.so> <module.so> <PIN file|-> <text to sign>\n"
               "Loads the core library, binds the PKCS#11 module, logs in to the first token with the user\n"
               "PIN (the first line of the file, or of standard input for -), lists its certificates and\n"
               "signs the text with the key of the first one (PKCS#1 v1.5, SHA-256).\n");
}

// The first line of the file, or of standard input for "-"; false when there is none.
bool readPin(const char* from, std::string& pin) {
  if (std::strcmp(from, "-") == 0) return static_cast<bool>(std::getline(std::cin, pin));
  std::ifstream in(from);
  return in && std::getline(in, pin);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc != 5) {
    usage(stderr);
    return 2;
  }
  std::string pin;
  if (!readPin(argv[3], pin)) {
    std::fprintf(stderr, "kmtvxe_demo: no PIN in %s\n",
                 std::strcmp(argv[3], "-") ? argv[3] : "standard input");
    return 2;
  }
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "kmtvxe_demo: %s\n", dlerror());
    return 2;
  }
  int status = 0;
  take<initVXE_fn>("initVXE")(&status);
  if (!check("initVXE", status)) return 1;
  take<setCryptoki_fn>("setCryptoki")(argv[2], "", &status);
  if (!check("setCryptoki", status)) return 1;

  int count = 0;
  take<getSlotCount_fn>("getSlotCount")(&count, &status);
  if (!check("getSlotCount", status)) return 1;
  std::printf("tokens: %d\n", count);
  for (int slot = 0; slot < count; ++slot) {
    char label[33] = {}, maker[33] = {}, model[17] = {}, serial[17] = {};
    take<getSlotInfo_fn>("getSlotInfo")(slot, label, maker, model, serial, &status);
    if (check("getSlotInfo", status))
      std::printf("  slot %d: label \"%s\" maker \"%s\" model \"%s\" serial \"%s\"\n", slot, label, maker,
                  model, serial);
  }
  if (count == 0) return 1;

  take<login_fn>("login")(1, 0, pin.c_str(), &status);
  if (!check("login", status)) return 1;
  std::printf("logged in to slot 0\n");

  constexpr size_t kListRoom = 1000000;
  std::vector<char> certs(kListRoom), keyIds(kListRoom), pubKeys(kListRoom), subjects(kListRoom);
  take<getCerts_fn>("getCerts")(0, certs.data(), keyIds.data(), pubKeys.data(), subjects.data(), &status);
  if (!check("getCerts", status)) return 1;
  auto certList = items(certs.data());
  auto idList = items(keyIds.data());
  auto subjectList = items(subjects.data());
  std::printf("certificates: %zu\n", certList.size());
  for (size_t i = 0; i < certList.size(); ++i) {
    char cn[256] = {};
    take<getCN_fn>("getCN")(certList[i].c_str(), cn, &status);
    std::printf("  key ID %s\n  subject %s\n  common name %s\n", i < idList.size() ? idList[i].c_str() : "",
                i < subjectList.size() ? subjectList[i].c_str() : "", cn);
    std::vector<char> info(8196);
    take<getInfoCertificate_fn>("getInfoCertificate")(certList[i].c_str(), 1, info.data(), &status);
    if (check("getInfoCertificate", status)) std::printf("%s\n", info.data());
  }
  if (!idList.empty()) {
    take<setSignMech_fn>("setSignMech")(1, 3, 1, nullptr, &status);  // PKCS#1, SHA-256, CKM_RSA_PKCS
    if (!check("setSignMech", status)) return 1;
    const std::string text = argv[4];
    std::vector<char> digest(256), signature(8192);
    take<sign_fn>("sign")(0, 0, pin.c_str(), idList[0].c_str(), 0, 0,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                          digest.data(), signature.data(), &status);
    if (!check("sign", status)) return 1;
    std::printf("signed \"%s\" with key %s\n  digest %s\nsignature: %s\n", text.c_str(), idList[0].c_str(),
                digest.data(), signature.data());
  }
  take<logout_fn>("logout")(0, &status);
  check("logout", status);
  return 0;
}
