// Version of the operating system as the Windows code sees it (major.minor, 6.1 for Windows 7).
//
// Linux has no such number; the stand-in reads the text value "CurrentVersion" ("6.1") of the local
// machine's registry key "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", and reports 10.0 when it is
// missing or malformed.
#pragma once

namespace plat {

struct OsVersion {
  int major = 10;
  int minor = 0;
};

OsVersion osVersion();

}  // namespace plat
