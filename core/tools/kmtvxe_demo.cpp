// Drives kmtvxe.so as the web API programs do: loads it by path, takes each export by name, binds a
// PKCS#11 module, logs in, lists the certificates of the first token and signs a text with the key of
// the first one (PKCS#1 v1.5 over SHA-256), printing the signature as Base64. The user PIN is read
// from a file, or from standard input for "-": never from the command line, where other users see it.
//   kmtvxe_demo <kmtvxe.so> <module.so> <PIN file|-> <text to sign>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The result code of setCryptoki when the module could not be loaded.
constexpr int kLoadFailed = 509;

// Why the loader refuses the module: the file's state, else the loader's own words. The core library
// has refused it already, so the probe loads nothing new.
std::string whyNotLoaded(const std::string& path) {
  if (path.find('/') != std::string::npos) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
  }
  void* probe = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (probe) {
    dlclose(probe);
    return "it loads here: see the core library's log";
  }
  std::string why = dlerror();
  // The loader starts with the path, which the caller names already.
  if (why.compare(0, path.size() + 2, path + ": ") == 0) why.erase(0, path.size() + 2);
  return why;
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
               "signs the text with the key of the first one (PKCS#1 v1.5, SHA-256).\n"
               "Exit codes: 0 signed, 1 the core library refused a step (or there is no token or no\n"
               "certificate), 2 wrong arguments, no PIN, or the core library cannot be loaded.\n");
}

// The first line of the file, or of standard input for "-"; empty, with the reason in why, when there is
// none. A pipe is fine (a shell's <(...)), so the file is not required to be a regular one.
std::string readPin(const char* from, std::string& why) {
  const bool stdIn = std::strcmp(from, "-") == 0;
  FILE* in = stdIn ? stdin : std::fopen(from, "re");
  if (!in) {
    why = std::string("cannot read the PIN file ") + from + ": " + std::strerror(errno);
    return {};
  }
  char* line = nullptr;
  size_t room = 0;
  errno = 0;
  ssize_t n = getline(&line, &room, in);
  const int readError = errno;
  std::string pin = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
  std::free(line);
  if (!stdIn) std::fclose(in);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  if (pin.empty()) {
    const std::string file = std::string("the PIN file ") + from;
    if (n < 0 && readError)
      why = "cannot read " + (stdIn ? std::string("standard input") : file) + ": " + std::strerror(readError);
    else
      why = (stdIn ? std::string("no PIN on standard input") : "no PIN in " + file) +
            ": its first line is empty or missing";
  }
  return pin;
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
  std::string why;
  const std::string pin = readPin(argv[3], why);
  if (pin.empty()) {
    std::fprintf(stderr, "kmtvxe_demo: %s\n", why.c_str());
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "kmtvxe_demo: %s\n", dlerror());
    return 2;
  }
  int status = 0;
  take<initVXE_fn>("initVXE")(&status);
  if (!check("initVXE", status)) return 1;
  take<setCryptoki_fn>("setCryptoki")(argv[2], "", &status);
  if (!check("setCryptoki", status)) {
    if (status == kLoadFailed)
      std::fprintf(stderr, "kmtvxe_demo: cannot load the PKCS#11 module %s: %s\n", argv[2],
                   whyNotLoaded(argv[2]).c_str());
    else
      std::fprintf(stderr, "kmtvxe_demo: the core library could not bind the PKCS#11 module %s\n", argv[2]);
    return 1;
  }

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
  if (count == 0) {
    std::fprintf(stderr,
                 "kmtvxe_demo: no token in %s: attach one (or start a token simulator) and run again\n",
                 argv[2]);
    return 1;
  }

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
  if (idList.empty()) {
    std::fprintf(stderr, "kmtvxe_demo: nothing signed: no certificate of the token in slot 0 has a key ID\n");
    take<logout_fn>("logout")(0, &status);
    return 1;
  }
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
  take<logout_fn>("logout")(0, &status);
  check("logout", status);
  return 0;
}
