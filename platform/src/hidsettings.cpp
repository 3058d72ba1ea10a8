#include "plat/hidsettings.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace plat {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ParseState {
  HidTokenSettings* out;
  std::string error;
};

int onEntry(void* user, const char* section, const char* name, const char* value) {
  auto* st = static_cast<ParseState*>(user);
  if (!st->error.empty()) return 0;  // the parser goes on after an error; the first one is reported
  const std::string s = section, n = name, v = value;
  if (s != "hid_token") {
    st->error = "unknown section [" + s + "]";
    return 0;
  }
  if (n == "initial_user_pin") {
    if (v.size() < 4 || v.size() > 16) {
      st->error = "initial_user_pin must have 4 to 16 characters";
      return 0;
    }
    st->out->initialUserPin = v;
  } else if (n == "device_auth_key") {
    std::array<uint8_t, 16> key{};
    bool ok = v.size() == 32;
    for (size_t i = 0; ok && i < 16; ++i) {
      int hi = hexDigit(v[2 * i]), lo = hexDigit(v[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      if (ok) key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!ok) {
      st->error = "device_auth_key must be 32 hex digits";
      return 0;
    }
    st->out->devAuthKey = key;
  } else if (n == "device_filter") {
    // The module's smart-key mutex is named "Global\\" + the filter in 256 bytes.
    if (v.empty() || v.size() > 248) {
      st->error = "device_filter must have 1 to 248 characters";
      return 0;
    }
    st->out->deviceFilter = v;
  } else {
    st->error = "unknown key " + n;
    return 0;
  }
  return 1;
}

}  // namespace

std::string hidTokenSettingsFile() {
  std::string v = env("VELMORIN_HID_SETTINGS");
  if (!v.empty()) return v;
  if (geteuid() == 0) return "/etc/velmorin/hid_token.conf";
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) base = env("HOME") + "/.config";
  return base + "/velmorin/hid_token.conf";
}

bool loadHidTokenSettings(HidTokenSettings& out, std::string& error) {
  HidTokenSettings result;
  const std::string path = hidTokenSettingsFile();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      out = result;
      return true;
    }
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "r"), &std::fclose);
  if (!file) {
    ::close(fd);
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Checked on the open file, so that what is judged is what is read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  // The file holds a key: one that others could read or change is not used.
  if (st.st_uid != ::geteuid()) {
    error =
        path + ": owned by another user, so it is not used; give it to this user (chown) and chmod 600 it";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    error = path + ": group or others may read or change it, so it is not used; chmod 600 " + path;
    return false;
  }
  ParseState parse{&result, {}};
  int line = ini_parse_file(file.get(), &onEntry, &parse);
  if (line != 0) {
    error =
        path + ": line " + std::to_string(line) + ": " + (parse.error.empty() ? "syntax error" : parse.error);
    return false;
  }
  result.file = path;
  out = result;
  return true;
}

}  // namespace plat
