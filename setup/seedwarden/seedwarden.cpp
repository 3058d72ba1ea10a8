/*
 * Fills three certificate stores from folders beside the program and offers the root and CA files
 * to the browser profiles as well. Installer::run first prepares both browsers, then works through
 * kPasses in order, and finally registers the token module. A pass that returns false stops the
 * later passes, but the module registration still follows. The outcome is gathered in exit_, while
 * noMemory_ names the code to use if memory runs out in the current step. trustfeeder is started
 * without waiting, so a failed start is noticed but not a failure of its work.
 */
#include "seedwarden.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "plat/certstore.h"
#include "plat/fileops.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/settings.h"
#include "profiles.h"
#include "setup/tooling.h"

extern char** environ;

namespace seedwarden {
namespace {

using setup::debugOut;

constexpr const char* kTrustFeeder = "trustfeeder";
// Spaces out the starts of trustfeeder, which are not waited for.
constexpr auto kPause = std::chrono::milliseconds(50);

struct BrowserInfo {
  const char* appPathsKey;
  const char* notInstalled;
  const char* noPath;
  const char* profileFolder;  // below the application-data folder, with a trailing "/"
  const char* moduleFailure;
};

const BrowserInfo kFirefox = {"firefox.exe", "firefox is not installed", "can't find firefox path.",
                              ".mozilla/firefox/", "Can't add PKCS11  ff "};
const BrowserInfo kThunderbird = {"thunderbird.exe", "Thundirbird is not installed",
                                  " can't find Thundirbird path.", ".thunderbird/", "Can't add PKCS11 th "};

// What prepareBrowser found out about one browser. Clearing enabled ends all use of it, while
// notServed alone affects the exit code, so a browser that is simply not installed does not count
// as a failure.
struct Browser {
  explicit Browser(const BrowserInfo& i) : info(i) {}
  // A reference, so the BrowserInfo must outlive the object; the two used are constants of this
  // file.
  const BrowserInfo& info;
  bool enabled = true;
  bool notServed = false;  // installed, but trustfeeder could not be put in place or started
  std::string feeder;
  std::vector<std::string> profiles;
};

enum class Kind { Certificate, Crl };

// One row of kPasses: a source folder, its target store and the codes and texts for its failures.
// userFallback allows the current user's store when access to the machine's is denied.
struct Pass {
  const char* folder;
  const char* store;
  bool userFallback;
  const char* userFallbackText;
  int listFailure;
  int storeFailure;  // 0: the system error code
  bool toBrowsers;
  bool mixed;  // certificates and CRLs told apart by name
  bool pauseAfterImport;
  int noMemory;
  const char* pemFailure;
};

// The order counts: a folder that cannot be listed or a store that cannot be opened ends the run
// of passes, so a failure at Root leaves SubCA and trustedPub untouched.
const Pass kPasses[] = {
    {"Root", "Root", true, "certificate store is openned for current user only.", kRootListFailed,
     kRootStoreFailed, true, false, true, kNoMemoryRoot, "Can't create cert context %s"},
    {"SubCA", "CA", true, "CA Certificate store is openned for current user only.", kListFailed,
     kCaStoreFailed, true, true, false, kNoMemory, "Can't create cert context %s"},
    {"trustedPub", "TrustedPublisher", false, nullptr, kListFailed, 0, false, false, false, kNoMemory,
     "Can't create trusted cert context %s"},
};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Starts trustfeeder with its arguments, hidden (no terminal), without waiting. 0, or the error that kept
// it from starting.
int startFeeder(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored SIGCHLD would be inherited by the new program and disturb its waiting for children
  // of its own, so it is set back to the default.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants writable char pointers and a closing null. They point into the strings of
  // argv, which must not change from here on.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  // The error comes as the return value, not in errno.
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

void prepareBrowser(Browser& b, const std::string& appData, const std::string& installDir) {
  const std::string key =
      std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + b.info.appPathsKey;
  if (!plat::registryKeyExists(plat::RegistryHive::LocalMachine, key)) {
    debugOut("%s", b.info.notInstalled);
    b.enabled = false;
    return;
  }
  auto path = plat::registryGetValue(plat::RegistryHive::LocalMachine, key, "path");
  if (!path || path->empty()) {
    debugOut("%s", b.info.noPath);
    b.enabled = false;
    return;
  }
  b.feeder = *path + "/" + kTrustFeeder;
  const std::string source = installDir + "/" + kTrustFeeder;
  // From here on the browser counts as installed, so this failure also sets notServed; the other
  // exits only disable the browser.
  if (int rc = plat::copyFileReplace(source, b.feeder)) {
    debugOut("can't copy needed file.");
    struct stat st {};
    // ENOENT can mean a missing source or a missing target folder. The lstat tells them apart, so
    // the long hint appears only when trustfeeder itself is absent.
    if (rc == ENOENT && ::lstat(source.c_str(), &st) != 0)
      debugOut(
          "Seedwarden: cannot copy %s to %s: it is not there. trustfeeder is an outside program that "
          "this project does not build: put it beside Seedwarden to serve the browser profiles",
          source.c_str(), b.feeder.c_str());
    else
      setup::debugCause("cannot copy " + source + " to " + b.feeder, rc);
    b.enabled = false;
    b.notServed = true;
    return;
  }
  const std::string base = appData + "/" + b.info.profileFolder;
  std::ifstream ini(base + "profiles.ini");
  if (!ini) {
    debugOut("Can't find the profile file.");
    b.enabled = false;
    return;
  }
  // False only when no line names a path. If all the paths were refused, the browser stays enabled
  // with an empty list and the later loops do nothing for it.
  if (!readProfileList(ini, base, b.profiles)) {
    debugOut("Invalid profile.ini file.");
    b.enabled = false;
  }
}

// An empty file is read successfully; it is turned down later, when parses finds nothing to
// decode.
bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// DER bytes of a file that is PEM (any "-----BEGIN" block) or DER; pem tells which it was.
std::string derOf(const std::string& content, bool& pem) {
  // The BIO reads content in place without copying it, so content must stay alive and unchanged
  // while it is used.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Takes the first PEM block only, so a bundle of three certificates yields one. On failure the
  // pointers stay null, which OPENSSL_free accepts, and the content is taken as DER.
  pem = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  std::string der = pem ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : content;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

// Only tests that the bytes decode as the given kind. The decoded object is dropped, because the
// store is given the bytes themselves.
bool parses(const std::string& der, Kind kind) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  long n = static_cast<long>(der.size());
  if (kind == Kind::Crl) {
    X509_CRL* c = d2i_X509_CRL(nullptr, &p, n);
    X509_CRL_free(c);
    return c != nullptr;
  }
  X509* c = d2i_X509(nullptr, &p, n);
  X509_free(c);
  return c != nullptr;
}

class Installer {
 public:
  int noMemoryCode() const { return noMemory_; }

  int run() {
    installDir_ = plat::executableDir();
    systemDir_ = plat::systemDir();
    prepareBrowsers();
    for (const Pass& pass : kPasses) {
      // Set before the pass starts, so that a bad_alloc anywhere inside it ends with this pass's
      // code: 4 for Root, 8 for the other two.
      noMemory_ = pass.noMemory;
      if (!runPass(pass)) break;
    }
    noMemory_ = kNoMemoryBrowser;
    registerModule();
    if (exit_ == kDone) debugOut("Root cert and crl successfully added.");
    // The stores are done; a browser left without its certificates and module is still a failure.
    if (exit_ == kDone && (browsers_[0].notServed || browsers_[1].notServed)) exit_ = kBrowserNotServed;
    return exit_;
  }

 private:
  void prepareBrowsers() {
    const std::string appData = plat::appDataDir();
    // Without the folder no profile can be found, but the system stores are still filled and the
    // exit code is not affected.
    if (appData.empty()) {
      debugOut("Get Env failed.");
      for (auto& b : browsers_) b.enabled = false;
      return;
    }
    for (auto& b : browsers_) prepareBrowser(b, appData, installDir_);
  }

  // False when no further pass may run.
  bool runPass(const Pass& pass) {
    const std::string folder = installDir_ + "/" + pass.folder;
    std::vector<std::string> names;
    if (!setup::listFiles(folder, names)) {
      // Saved first, because writing the diagnostic may change errno.
      const int err = errno;
      debugOut("Finding first file failed.");
      setup::debugCause("cannot list " + folder, err);
      exit_ = pass.listFailure;
      return false;
    }
    // Opened at the first file that parses, so a folder without usable files never touches the
    // store and cannot fail on it.
    plat::CertStore store;
    for (const auto& name : names) {
      Kind kind = Kind::Certificate;
      if (pass.mixed) {
        // The mark may stand anywhere in the name and ".crl" is tested first: "a.crl.cer" is taken
        // as a CRL. Case matters, so "a.CRT" is refused.
        if (contains(name, ".crl")) {
          kind = Kind::Crl;
        } else if (!contains(name, ".crt") && !contains(name, ".cer")) {  // ".cert" holds ".cer"
          debugOut("Invalid file extention");
          exit_ = kBadExtension;
          continue;
        }
      }
      const std::string path = folder + "/" + name;
      std::string content;
      if (!readWhole(path, content)) {
        debugOut("Can't open the cert file %s", path.c_str());
        continue;
      }
      bool pem = false;
      std::string der = derOf(content, pem);
      if (!parses(der, kind)) {
        // Both texts must hold exactly one %s, which path fills; this goes for any new pemFailure
        // as well.
        debugOut(pem ? pass.pemFailure : "Can't parse der cert file %s", path.c_str());
        continue;
      }
      if (!store.isOpen() && !openStore(pass, store)) return false;
      int rc = kind == Kind::Crl ? store.addCrl(der) : store.addCertificate(der);
      // Reported only: exit_ stays as it was, and the file is still offered to the browsers below.
      if (rc != 0) debugOut("Can't add cert %s to store error %d  ", path.c_str(), rc);
      if (pass.toBrowsers && kind == Kind::Certificate && !contains(name, "TSA") &&
          !contains(name, "conduit") && !contains(name, "comodo"))
        importToProfiles(path, pass.pauseAfterImport);
    }
    return true;
  }

  bool openStore(const Pass& pass, plat::CertStore& store) {
    int rc = store.open(plat::StoreLocation::LocalMachine, pass.store);
    if (rc == EACCES && pass.userFallback) {
      rc = store.open(plat::StoreLocation::CurrentUser, pass.store);
      if (rc == 0) {
        debugOut("%s", pass.userFallbackText);
        exit_ = kDone;
      }
    }
    if (rc == 0) return true;
    debugOut("Can't open store error %d", rc);
    // A storeFailure of 0 passes on the system's error. For trustedPub, which has no fallback,
    // EACCES gives exit code 13 on Linux.
    exit_ = pass.storeFailure ? pass.storeFailure : rc;
    return false;
  }

  void importToProfiles(const std::string& certPath, bool rootPass) {
    for (size_t i = 0; i < 2; ++i) {
      Browser& b = browsers_[i];
      if (!b.enabled) continue;
      for (const auto& profile : b.profiles) {
        // trustfeeder receives the path of the original file, not the DER bytes that went into the
        // store.
        const int rc = startFeeder(b.feeder, {profile, "import", certPath, "C,C,C"});
        const bool started = rc == 0;
        if (!started) feederFailed(b, "Can't add cert " + certPath + " to ff store", rc);
        // Firefox pauses after every start, Thunderbird only after one that succeeded.
        if (rootPass && (i == 0 || started)) std::this_thread::sleep_for(kPause);
      }
    }
  }

  // A start of trustfeeder that failed: the diagnostic, and the cause.
  static void feederFailed(Browser& b, const std::string& diagnostic, int error) {
    debugOut("%s", diagnostic.c_str());
    setup::debugCause("cannot start " + b.feeder, error);
    // enabled is left alone, so the remaining profiles and certificates are still tried.
    b.notServed = true;
  }

  void registerModule() {
    const std::string module = systemDir_ + "/tovelin11.so";
    for (size_t i = 0; i < 2; ++i) {
      Browser& b = browsers_[i];
      if (!b.enabled) continue;
      for (const auto& profile : b.profiles) {
        if (i == 1) std::this_thread::sleep_for(kPause);
        if (int rc = startFeeder(b.feeder, {profile, "addmodule", "Tovelin PKCS#11 Module ", module}))
          feederFailed(b, b.info.moduleFailure, rc);
      }
    }
  }

  std::string installDir_, systemDir_;
  int exit_ = kDone;
  int noMemory_ = kNoMemoryBrowser;
  // The position matters: the loops use index 0 for Firefox and 1 for Thunderbird to choose their
  // pauses.
  Browser browsers_[2] = {Browser(kFirefox), Browser(kThunderbird)};
};

}  // namespace

int run() {
  // Declared outside the try block so that the handler can still ask it for the code of the
  // current step.
  Installer installer;
  try {
    return installer.run();
  } catch (const std::bad_alloc&) {
    // Out of memory ends the program at once with the code of the step it hit.
    return installer.noMemoryCode();
  }
}

}  // namespace seedwarden
