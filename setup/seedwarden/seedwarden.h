// Certificate installer: puts the certificates and CRLs that the setup placed beside the program into
// the system stores, imports the root and CA certificates into every Firefox and Thunderbird profile
// and registers the token module there, through the outside program trustfeeder.
#pragma once

namespace seedwarden {

// Exit codes.
enum ExitCode : int {
  kDone = 0,
  kNoMemoryBrowser = 1,
  kRootListFailed = 3,
  kNoMemoryRoot = 4,
  kRootStoreFailed = 5,
  kListFailed = 6,
  kBadExtension = 7,
  kNoMemory = 8,
  kCaStoreFailed = 9,
  // Nothing else failed, but a browser that is installed got nothing: trustfeeder could not be copied
  // into its folder or started there.
  kBrowserNotServed = 10,
};

// The whole run; returns the exit code.
int run();

}  // namespace seedwarden
