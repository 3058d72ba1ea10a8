// What one user's processes share through the module (the shared section, the token's locks, its
// link-key record, the login lock, the object-event block) is theirs alone: another local user can
// neither read, write nor lock any of it, so nothing that user does reaches a process of this one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "pkcs11_fixture.h"
#include "testsupport/otheruser.h"
#include "testsupport/process.h"

namespace {

using p11test::ModuleTest;

class P11OtherUser : public ModuleTest {
 protected:
  std::vector<std::string> objectFiles() { return namedObjectFiles(); }
  bool exists(const std::string& stem) {
    for (const auto& f : objectFiles())
      if (f.find(stem) != std::string::npos) return true;
    return false;
  }
};

TEST_F(P11OtherUser, AnotherUserCanNeitherReadWriteNorLockWhatThisUsersProcessesShare) {
  testsupport::OtherUser other;
  VELMORIN_REQUIRE_OTHER_USER(other);
  sim_->attach(token("t"));
  const std::string host = std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host";
  testsupport::CommandResult work;
  std::thread victim([&] { work = testsupport::runCommand({host, modulePath_, "work", "2"}); });
  // The host has logged in and works once the token's link-key record and login lock exist.
  for (int i = 0; i < 1000 && !(exists("TOVELIN_LINKKEY_") && exists("LOGIN_")); ++i) usleep(5000);
  const std::vector<std::string> files = objectFiles();
  EXPECT_TRUE(exists("TOVELIN_LINKKEY_") && exists("LOGIN_") && exists("TOVELIN_NAMED_MUTEX"))
      << "the host did not get going";

  // Everything the other user can open it writes over and locks, as one who wants to harm would.
  const int opened = other.runInChild([&] {
    int n = 0;
    const std::vector<uint8_t> junk(256, 0x41);
    for (const auto& f : files) {
      const int fd = ::open(f.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      const int ro = fd >= 0 ? -1 : ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && ro < 0) continue;
      ++n;
      if (fd >= 0) {
        if (pwrite(fd, junk.data(), 8, 0) != 8 || pwrite(fd, junk.data(), junk.size(), 0) < 0) ++n;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_start = 2;
        fl.l_len = 1;
        fcntl(fd, F_OFD_SETLK, &fl);  // held until the child ends, a moment from now
        close(fd);
      } else {
        close(ro);
      }
    }
    return n > 200 ? 200 : n;
  });
  EXPECT_EQ(opened, 0) << "the other user opened " << opened << " of " << files.size() << " files";
  for (const auto& f : files) {
    struct stat st {};
    // Gone meanwhile with its last holder; or the window-message socket, which is the platform's.
    if (lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    EXPECT_EQ(st.st_uid, geteuid()) << f;
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  victim.join();
  EXPECT_EQ(work.exitCode, 0) << work.describe();
  EXPECT_NE(work.out.find("failures 0"), std::string::npos) << work.describe();
}

}  // namespace
