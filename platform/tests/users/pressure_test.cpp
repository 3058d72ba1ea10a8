// Named objects under pressure, each case with a /dev/shm of its own (a small tmpfs in a private mount
// namespace) that another user fills or plants: a full /dev/shm answers an error, never SIGBUS; names
// planted where memory for readers is made first, or under every folder name a user may take, neither
// stop nor stall the user; the user's runtime folder, where there is one, is preferred while all of its
// processes still settle on one folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/ipc.h"
#include "plat/objectlife.h"
#include "plat/settings.h"
#include "testsupport/otheruser.h"
#include "testsupport/privateshm.h"
#include "testsupport/util.h"

namespace {

class UnderPressure : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORIN_REQUIRE_OTHER_USER(planter_);
    VELMORIN_REQUIRE_OTHER_USER(victim_);
    testsupport::uniqueIpcPrefix();
  }
  testsupport::OtherUser planter_, victim_;
};

// Another user fills /dev/shm (its bytes, or its entries): making, growing or publishing memory then
// answers ENOSPC, and a write through a mapping never meets a missing page.
TEST_F(UnderPressure, AFullDevShmAnswersAnErrorNotASignal) {
  for (bool entries : {false, true}) {
    SCOPED_TRACE(entries ? "no entries left" : "no bytes left");
    VELMORIN_PRIVATE_SHM(r, entries ? "size=1m,nr_inodes=64" : "size=256k", [&] {
      // Room for the user's folder and a small block before the planter fills the rest.
      plat::SharedMemory small;
      if (!entries && !small.openOrCreate("Global\\Small", 4096)) return 10;
      if (planter_.runInChild([&] { return testsupport::fillDevShm(entries); }) != 0) return 11;
      plat::SharedMemory big;
      const bool made =
          big.openOrCreate("Global\\Big", 512 * 1024, [](void* p) { std::memset(p, 0x5A, 512 * 1024); });
      if (made || errno != ENOSPC) return 12;
      struct stat st {};
      if (stat(plat::sharedMemoryPath("Global\\Big").c_str(), &st) == 0) return 13;  // nothing left
      // Memory that exists and must grow.
      if (!entries) {
        plat::SharedMemory grown;
        if (grown.openOrCreate("Global\\Small", 512 * 1024)) {
          std::memset(grown.data(), 0x5A, grown.size());
          return 14;
        }
        if (errno != ENOSPC) return 15;
      }
      plat::SharedMemory published;
      if (published.createForReaders("Global\\Published", 512 * 1024)) {
        std::memset(published.data(), 0x5A, published.size());
        return 16;
      }
      return errno == ENOSPC ? 0 : 17;
    });
    EXPECT_EQ(r.exitCode, 0);
  }
}

// Another user creates every temporary name that the publisher's process id would give: the memory
// is published all the same.
TEST_F(UnderPressure, PlantedTemporaryNamesDoNotStopAPublication) {
  VELMORIN_PRIVATE_SHM(r, "size=1m", [&] {
    const std::string path = "/dev/shm" + plat::objectName("Global\\ForReaders");
    const pid_t publisher = getpid();
    const int planted = planter_.runInChild([&] {
      for (int n = 0; n < 100; ++n) {
        const std::string side = path + "%+" + std::to_string(publisher) + "." + std::to_string(n);
        const int fd = open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return 1;
        close(fd);
      }
      return 0;
    });
    if (planted != 0) return 10;
    plat::SharedMemory published;
    if (!published.createForReaders("Global\\ForReaders", 4096)) return 11;
    plat::SharedMemory reader;
    return reader.openReadOnly("Global\\ForReaders", 4096) ? 0 : 12;
  });
  EXPECT_EQ(r.exitCode, 0);
}

// Another user plants a great many of the names a user's folder may take: the user's first object
// finds the first free name in one pass over them (not one pass a name), within the wait.
TEST_F(UnderPressure, ManyPlantedFolderNamesAreSkippedInOnePass) {
  constexpr unsigned kPlanted = 200000;
  const std::string prefix = plat::ipcPrefix();
  VELMORIN_PRIVATE_SHM(
      r, "size=64m,nr_inodes=1000000",
      [&] {
        const std::string stem =
            "/dev/shm/velmorin." + plat::objectPrefix(prefix) + "u" + std::to_string(victim_.uid());
        const int planted = planter_.runInChild([&] {
          for (unsigned i = 0; i < kPlanted; ++i) {
            const int fd = open((i == 0 ? stem : stem + "." + std::to_string(i)).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) return 1;
            close(fd);
          }
          return 0;
        });
        if (planted != 0) return 10;
        return victim_.runInChild([&] {
          plat::setWaitLimit(std::chrono::seconds(3));
          const auto start = std::chrono::steady_clock::now();
          plat::SharedMemory m;
          const bool made = m.openOrCreate("Global\\First", 64);
          // The choice keeps to its wait (one pass a name took many times longer).
          if (std::chrono::steady_clock::now() - start > std::chrono::seconds(6)) return 11;
          if (!made) return std::fprintf(stderr, "not made: %s\n", std::strerror(errno)), 12;
          return plat::sharedMemoryPath("Global\\First")
                             .rfind(stem + "." + std::to_string(kPlanted) + "/", 0) == 0
                     ? 0
                     : 13;
        });
      },
      120);
  EXPECT_EQ(r.exitCode, 0);
}

// The user's runtime folder, where the machine gives one, is where its objects go, whatever another
// user plants in /dev/shm; and processes that came before it appeared keep meeting the later ones in
// the folder they settled on.
TEST_F(UnderPressure, TheUsersRuntimeFolderIsPreferredAndOneFolderServesAllProcesses) {
  const std::string firstPrefix = plat::ipcPrefix();
  const std::string secondPrefix = testsupport::uniqueIpcPrefix(false);
  VELMORIN_PRIVATE_SHM(
      r, "size=1m",
      [&] {
        const std::string runtime = "/run/user/" + std::to_string(victim_.uid());
        // Before the runtime folder: a process settles in /dev/shm and marks its memory.
        const int before = victim_.runInChild([&] {
          plat::SharedMemory m;
          if (!m.openOrCreate("Global\\Kept", 64)) return 1;
          static_cast<unsigned char*>(m.data())[0] = 0x5A;
          pid_t child = fork();
          if (child == 0) {
            pause();  // keeps the memory while the others look
            _exit(0);
          }
          _exit(child > 0 ? 0 : 2);  // leaves the hold to the child (a release here would end it)
        });
        if (before != 0) return 10;
        if (mkdir("/run/user", 0755) != 0 || mkdir(runtime.c_str(), 0700) != 0 ||
            chown(runtime.c_str(), victim_.uid(), victim_.gid()) != 0)
          return 11;
        // The planter takes the /dev/shm names of the second prefix.
        const std::string stem =
            "/dev/shm/velmorin." + plat::objectPrefix(secondPrefix) + "u" + std::to_string(victim_.uid());
        if (planter_.runInChild([&] { return mkdir(stem.c_str(), 0777) == 0 ? 0 : 1; }) != 0) return 12;
        return victim_.runInChild([&] {
          // A later process meets the memory of the first: the folder it settled on is kept.
          plat::SharedMemory m;
          if (!m.openOrCreate("Global\\Kept", 64) || m.created() ||
              static_cast<unsigned char*>(m.data())[0] != 0x5A)
            return 13;
          // A prefix without a folder yet goes to the runtime folder.
          setenv("VELMORIN_IPC_PREFIX", secondPrefix.c_str(), 1);
          const std::string folder = plat::ownObjectFolder(plat::lockFolder());
          if (folder !=
              runtime + "/velmorin." + plat::objectPrefix(secondPrefix) + "u" + std::to_string(victim_.uid()))
            return 14;
          return plat::sharedMemoryPath("Global\\New").rfind(folder + "/", 0) == 0 ? 0 : 15;
        });
      },
      60, true);
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
