#include "plat/settings.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace plat {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string ipcPrefix() { return env("VELMORIN_IPC_PREFIX"); }

std::string deviceDir() {
  std::string v = env("VELMORIN_DEVICE_DIR");
  if (!v.empty()) return v;
  if (geteuid() != 0) {
    std::string xdg = env("XDG_RUNTIME_DIR");
    if (!xdg.empty()) return xdg + "/velmorin/devices";
  }
  return "/run/velmorin/devices";
}

std::string eventLogFile() { return env("VELMORIN_EVENTLOG_FILE"); }

std::string registryDir() {
  std::string v = env("VELMORIN_REGISTRY_DIR");
  return v.empty() ? std::string("/var/lib/velmorin/registry") : v;
}

std::string systemDir() {
  std::string v = env("VELMORIN_SYSTEM_DIR");
  return v.empty() ? std::string("/var/lib/velmorin/system") : v;
}

std::string opensslEnginesDir() {
  const char* engines = OpenSSL_version(OPENSSL_ENGINES_DIR);
  // The text reads: ENGINESDIR: "/path".
  std::string s = engines ? engines : "";
  auto a = s.find('"');
  auto b = s.rfind('"');
  if (a != std::string::npos && b != std::string::npos && b > a) return s.substr(a + 1, b - a - 1);
  return s;
}

std::string dialogScript() { return env("VELMORIN_DIALOG_SCRIPT"); }

bool displayNamed() {
  return !env("QT_QPA_PLATFORM").empty() || !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
}

std::string pipeDir() {
  std::string v = env("VELMORIN_PIPE_DIR");
  return v.empty() ? std::string("/run/velmorin/pipes") : v;
}

std::string driveDir() {
  std::string v = env("VELMORIN_DRIVE_DIR");
  return v.empty() ? std::string("/var/lib/velmorin/drive_c") : v;
}

namespace {

// Characters that cannot stand in a file name, and the escape itself, become "%XX": names map to file
// names one to one ("a/b", "a\\b" and "a_b" stay three names).
void appendEscaped(std::string& out, const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '%' || u < 0x20 || u == 0x7f) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string objectPrefix(const std::string& prefix) {
  std::string out;
  appendEscaped(out, prefix);
  return out;
}

std::string objectName(const std::string& windowsName) {
  std::string scope = "g";
  std::string rest = windowsName;
  if (rest.rfind("Global\\", 0) == 0) {
    rest = rest.substr(7);
  } else if (rest.rfind("Local\\", 0) == 0) {
    scope = "l";
    rest = rest.substr(6);
  }
  std::string name = "/velmorin." + objectPrefix() + scope + ".";
  appendEscaped(name, rest);
  // NAME_MAX is 255, and kinds add their suffix; keep well inside it. A shortened name ends in "%~" and
  // a digest of the whole name: no escaped name holds "%~", so it meets no name that was not shortened.
  constexpr size_t kMax = 200;
  if (name.size() > kMax) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), md);
    char hex[2 * 12 + 1];
    for (int i = 0; i < 12; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    name = name.substr(0, kMax - 26) + "%~" + hex;
  }
  return name;
}

}  // namespace plat
