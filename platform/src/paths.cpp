/*
 * Finds folders from /proc and the environment; an empty string means none was found.
 */
#include "plat/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace plat {

std::string executableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so n sets the length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // The root keeps its slash: "/app" gives "/", "/opt/app" gives "/opt".
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

std::string appDataDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Set but empty counts as unset.
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/.config" : std::string();
}

}  // namespace plat
