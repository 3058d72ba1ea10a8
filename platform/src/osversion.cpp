/*
 * Turns the registry's version text into numbers, leaving OsVersion's defaults when it is absent
 * or malformed.
 */
#include "plat/osversion.h"

#include <cstdio>

#include "plat/registry.h"

namespace plat {

OsVersion osVersion() {
  OsVersion v;
  auto text = registryGetValue(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                               "CurrentVersion");
  int major = 0, minor = 0;
  // Both parts must parse: "6.1" gives 6 and 1, while "10" alone changes nothing.
  if (text && std::sscanf(text->c_str(), "%d.%d", &major, &minor) == 2 && major > 0 && minor >= 0) {
    v.major = major;
    v.minor = minor;
  }
  return v;
}

}  // namespace plat
