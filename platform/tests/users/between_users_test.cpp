// Named objects between two local users: what another user plants, holds or makes under the names of a
// user's objects neither splits, blocks nor feeds that user's processes. Two throw-away users: the victim,
// whose processes share the objects, and the planter.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/ipc.h"
#include "plat/namedmutex.h"
#include "plat/objectlife.h"
#include "plat/settings.h"
#include "testsupport/otheruser.h"
#include "testsupport/process.h"
#include "testsupport/util.h"
#include "user_child.h"

namespace {

using users::Channel;
using users::UserChild;

// Entries of a folder whose names begin with stem.
std::vector<std::string> entriesOf(const std::string& folder, const std::string& stem) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, stem.c_str(), stem.size()) == 0) out.push_back(folder + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

class BetweenUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORIN_REQUIRE_OTHER_USER(victim_);
    VELMORIN_REQUIRE_OTHER_USER(planter_);
    newPrefix();
  }
  void TearDown() override {
    // What the users' processes and the planter left, folders and all.
    std::error_code ec;
    for (const auto& prefix : prefixes_)
      for (const std::string& folder : {std::string("/dev/shm"), plat::lockFolder()})
        for (const auto& path : entriesOf(folder, "velmorin." + prefix))
          std::filesystem::remove_all(path, ec);
  }
  // A prefix of its own for the next part of a test (its users' folders not made yet).
  void newPrefix() {
    prefix_ = testsupport::uniqueIpcPrefix();
    prefixes_.push_back(prefix_);
  }

  // The folder names under which the victim's own objects would be looked for first.
  std::string victimFolderCandidate(int i) const {
    return "/dev/shm/velmorin." + prefix_ + "u" + std::to_string(victim_.uid()) +
           (i == 0 ? "" : "." + std::to_string(i));
  }

  testsupport::OtherUser victim_, planter_;
  std::string prefix_;
  std::vector<std::string> prefixes_;
};

// ---- planted entries

// A kind of named object one user's processes share.
struct Kind {
  const char* label;
  bool memory;         // lives in /dev/shm rather than the lock folder
  const char* suffix;  // what the kind adds to the mapped name
  // Takes the object (a mutex or lock held, memory marked, a hold as its first holder); null when refused.
  std::function<std::shared_ptr<void>(const std::string&)> take;
  // Whether a second taker, while the first keeps it, meets the first: excluded, or sees its mark.
  std::function<bool(const std::string&)> meetsTheFirst;
};

constexpr unsigned char kMark = 0x5A;

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"mutex", false, ".mutex",
       [](const std::string& n) -> std::shared_ptr<void> {
         auto m = std::make_shared<plat::NamedMutex>();
         return m->open(n) && m->lock(0) == plat::NamedMutex::Wait::Acquired ? m : nullptr;
       },
       [](const std::string& n) {
         plat::NamedMutex m;
         return m.open(n) && m.lock(0) == plat::NamedMutex::Wait::Timeout;
       }},
      {"lock", false, ".lock",
       [](const std::string& n) -> std::shared_ptr<void> {
         auto l = std::make_shared<plat::NamedLock>(n);
         return l->valid() && l->tryLock() ? l : nullptr;
       },
       [](const std::string& n) {
         plat::NamedLock l(n);
         return l.valid() && !l.tryLock();
       }},
      {"memory", true, ".mem",
       [](const std::string& n) -> std::shared_ptr<void> {
         auto m = std::make_shared<plat::SharedMemory>();
         if (!m->openOrCreate(n, 64, {})) return nullptr;
         static_cast<unsigned char*>(m->data())[0] = kMark;
         return m;
       },
       [](const std::string& n) {
         plat::SharedMemory m;
         return m.openOrCreate(n, 64, {}) && !m.created() &&
                static_cast<unsigned char*>(m.data())[0] == kMark;
       }},
      {"hold", false, ".login",
       [](const std::string& n) -> std::shared_ptr<void> {
         auto h = std::make_shared<plat::ObjectHold>();
         bool first = false;
         auto setup = [&](bool fresh, int, off_t) { return first = fresh, true; };
         return h->create(plat::holderFilePath(n, ".login"), setup) && first ? h : nullptr;
       },
       [](const std::string& n) {
         plat::ObjectHold h;
         bool first = true;
         auto setup = [&](bool fresh, int, off_t) { return first = fresh, true; };
         return h.create(plat::holderFilePath(n, ".login"), setup) && !first;
       }},
  };
  return all;
}

// What the planter puts where the victim's object or folder is looked for.
enum class Plant { File0666, File0644, File0600, Fifo, Link, Folder, FolderCandidates };

const char* plantLabel(Plant p) {
  switch (p) {
    case Plant::File0666:
      return "file 0666";
    case Plant::File0644:
      return "file 0644";
    case Plant::File0600:
      return "file 0600";
    case Plant::Fifo:
      return "fifo";
    case Plant::Link:
      return "link";
    case Plant::Folder:
      return "folder";
    case Plant::FolderCandidates:
      return "the victim's folder names";
  }
  return "?";
}

// Plants p at path (as the planter); the entries made, for taking them away again.
std::vector<std::string> plant(Plant p, const std::string& path, const std::string& targetDir) {
  auto file = [](const std::string& at, mode_t mode) {
    int fd = open(at.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0 && ftruncate(fd, 64) == 0;
    close(fd);
    return ok;
  };
  const std::string target = targetDir + "/target";
  switch (p) {
    case Plant::File0666:
      return file(path, 0666) ? std::vector<std::string>{path} : std::vector<std::string>{};
    case Plant::File0644:
      return file(path, 0644) ? std::vector<std::string>{path} : std::vector<std::string>{};
    case Plant::File0600:
      return file(path, 0600) ? std::vector<std::string>{path} : std::vector<std::string>{};
    case Plant::Fifo:
      return mkfifo(path.c_str(), 0666) == 0 && chmod(path.c_str(), 0666) == 0
                 ? std::vector<std::string>{path}
                 : std::vector<std::string>{};
    case Plant::Link:
      return file(target, 0666) && symlink(target.c_str(), path.c_str()) == 0
                 ? std::vector<std::string>{path, target}
                 : std::vector<std::string>{};
    case Plant::Folder:
      return mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0 ? std::vector<std::string>{path}
                                                                              : std::vector<std::string>{};
    case Plant::FolderCandidates:
      break;
  }
  return {};
}

// The planter's own folder for link targets, inside /dev/shm under the test's prefix.
std::string planterDir(const std::string& prefix) { return "/dev/shm/velmorin." + prefix + "planter"; }

// Planted before a victim's process takes an object, and taken away while it keeps it: the victim's next
// process still meets the first (never a second mutex, lock, block or first holder beside it), and no
// planted mode keeps a victim's process from the object.
TEST_F(BetweenUsers, PlantedEntriesNeitherSplitNorDenyAnObject) {
  for (const Kind& k : kinds()) {
    for (Plant p : {Plant::File0666, Plant::File0644, Plant::File0600, Plant::Fifo, Plant::Link,
                    Plant::Folder, Plant::FolderCandidates}) {
      SCOPED_TRACE(std::string(k.label) + ", planted: " + plantLabel(p));
      newPrefix();
      const std::string pdir = planterDir(prefix_);
      ASSERT_EQ(planter_.runInChild([&] { return mkdir(pdir.c_str(), 0700) == 0 ? 0 : 1; }), 0);
      const std::string name = "Global\\Planted";
      const std::string leaf = plat::objectName(name) + k.suffix;
      const std::string flat = (k.memory ? std::string("/dev/shm") : plat::lockFolder()) + leaf;

      // The planter's entries: where the name maps in the shared folder, or the victim's folder names
      // (a folder that others may write, with the object's file in it; a file; a link to that folder).
      std::string planted;
      ASSERT_EQ(planter_.runInChild([&] {
        std::vector<std::string> made;
        if (p != Plant::FolderCandidates) {
          made = plant(p, flat, pdir);
        } else {
          const std::string f0 = victimFolderCandidate(0), f1 = victimFolderCandidate(1),
                            f2 = victimFolderCandidate(2);
          if (mkdir(f0.c_str(), 0777) == 0 && chmod(f0.c_str(), 0777) == 0) made.push_back(f0);
          auto inside = plant(Plant::File0666, f0 + leaf, pdir);
          made.insert(made.begin(), inside.begin(), inside.end());
          auto file = plant(Plant::File0666, f1, pdir);
          made.insert(made.end(), file.begin(), file.end());
          if (symlink(f0.c_str(), f2.c_str()) == 0) made.push_back(f2);
          if (made.size() != 4) return 1;
        }
        std::string list;
        for (const auto& m : made) list += m + "\n";
        testsupport::writeFile(pdir + "/planted", list);
        return made.empty() ? 1 : 0;
      }),
                0);

      UserChild first(&victim_, [&](Channel& ch) {
        auto held = k.take(name);
        ch.send(held ? "taken" : "refused");
        ch.receive(60);
        return 0;
      });
      ASSERT_TRUE(first.started());
      EXPECT_EQ(first.receive(), "taken");

      // The planter takes its entries away (it owns them), and a second process of the victim comes.
      EXPECT_EQ(planter_.runInChild([&] {
        std::string list = testsupport::readFile(pdir + "/planted");
        std::vector<std::string> made;
        for (size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1)
          made.push_back(list.substr(at, nl - at));
        int failed = 0;
        for (const auto& m : made) failed += (unlink(m.c_str()) == 0 || rmdir(m.c_str()) == 0) ? 0 : 1;
        return failed;
      }),
                0);
      EXPECT_EQ(victim_.runInChild([&] { return k.meetsTheFirst(name) ? 0 : 1; }), 0)
          << "the second process of the victim did not meet the first";
      first.send("done");
      EXPECT_EQ(first.wait(), 0);
    }
  }
}

// ---- foreign holders

// The files under /dev/shm and the lock folder that a process has open.
std::vector<std::string> openNamedFiles(pid_t pid) {
  std::vector<std::string> out;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec) continue;
    for (const std::string& folder : {std::string("/dev/shm/"), plat::lockFolder() + "/"})
      if (target.rfind(folder, 0) == 0 && target.find("velmorin.") != std::string::npos) {
        out.push_back(target);
        break;
      }
  }
  return out;
}

// The victim's processes share a mutex, a lock, a block and a hold. The planter tries to open each of
// their files and hold every byte that gates, holds or locks them: it reaches none; no call of the
// victim's waits on it, and the victim's process ends through exit() at once.
TEST_F(BetweenUsers, AForeignHolderBlocksNoCallAndNoExit) {
  const std::string mutexName = "Global\\HeldMutex", lockName = "Global\\HeldLock",
                    ownName = "Global\\HeldOwn", holdName = "Global\\HeldHold";
  UserChild first(&victim_, [&](Channel& ch) -> int {
    auto* m = new plat::NamedMutex;  // never destroyed: left at exit, as a library's objects are
    auto* l = new plat::NamedLock(lockName);
    auto* own = new plat::SharedMemory;
    auto* hold = new plat::ObjectHold;
    bool ok = m->open(mutexName) && l->valid() && own->openOrCreate(ownName, 64, {}) &&
              hold->create(plat::holderFilePath(holdName, ".login"));
    ch.send(ok ? "open" : "failed");
    ch.receive(60);
    std::exit(0);
  });
  ASSERT_EQ(first.receive(), "open");
  const std::vector<std::string> files = openNamedFiles(first.pid());
  ASSERT_EQ(files.size(), 4u);

  UserChild planter(&planter_, [&](Channel& ch) {
    std::vector<int> kept;
    for (const auto& path : files) {
      int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      kept.push_back(fd);
      // The gate, the holder byte (as a holder) and the kinds' lock byte.
      struct flock gate {
      }, holder{}, kind{};
      gate.l_type = F_WRLCK, gate.l_start = 0, gate.l_len = 1;
      holder.l_type = F_RDLCK, holder.l_start = 1, holder.l_len = 1;
      kind.l_type = F_WRLCK, kind.l_start = 2, kind.l_len = 1;
      bool held = fcntl(fd, F_OFD_SETLK, &gate) == 0;
      held = fcntl(fd, F_OFD_SETLK, &holder) == 0 && held;
      held = fcntl(fd, F_OFD_SETLK, &kind) == 0 && held;
      ch.send((held ? "held " : "opened ") + path);
    }
    ch.send("end");
    ch.receive(60);
    return 0;
  });
  std::vector<std::string> reached;
  for (std::string line; (line = planter.receive()) != "end" && !line.empty();) reached.push_back(line);
  EXPECT_EQ(reached, std::vector<std::string>()) << "what another user reached";

  UserChild second(&victim_, [&](Channel& ch) {
    plat::NamedMutex m;
    ch.send(m.open(mutexName) && m.lock(-1) == plat::NamedMutex::Wait::Acquired && m.unlock() ? "mutex"
                                                                                              : "no mutex");
    plat::NamedLock l(lockName);
    ch.send(l.valid() && (l.lock(), l.held()) ? "lock" : "no lock");
    plat::SharedMemory own;
    ch.send(own.openOrCreate(ownName, 64, {}) ? "own" : "no own");
    plat::ObjectHold hold;
    ch.send(hold.create(plat::holderFilePath(holdName, ".login")) ? "hold" : "no hold");
    return 0;
  });
  for (const char* want : {"mutex", "lock", "own", "hold"}) EXPECT_EQ(second.receive(), want);
  EXPECT_EQ(second.wait(), 0) << "a call waited on the other user";
  first.send("exit");
  EXPECT_EQ(first.wait(), 0) << "the exit waited on the other user";
  planter.send("done");
  EXPECT_EQ(planter.wait(), 0);
}

// ---- sections a service publishes

// A section for readers is trusted only when root or the reader itself made it and nobody else may write
// it: a planted one feeds no reader of another user, and root replaces it.
TEST_F(BetweenUsers, APlantedSectionForReadersIsTrustedByNobodyElse) {
  const std::string name = "Global\\Published";
  const std::string file = "/dev/shm" + plat::objectName(name);
  // The planter publishes one first, with its mark in it, and leaves it there.
  ASSERT_EQ(planter_.runInChild([&] {
    static plat::SharedMemory m;
    if (!m.createForReaders(name, 100)) return 1;
    static_cast<unsigned char*>(const_cast<void*>(m.data()))[0] = kMark;
    return 0;
  }),
            0);
  auto readsMark = [&] {
    plat::SharedMemory r;
    if (!r.openReadOnly(name, 100)) return errno == EACCES ? 2 : 3;
    return static_cast<const unsigned char*>(r.data())[0] == kMark ? 1 : 0;
  };
  EXPECT_EQ(planter_.runInChild(readsMark), 1) << "its own maker reads it";
  EXPECT_EQ(victim_.runInChild(readsMark), 2) << "another user refuses it";
  EXPECT_EQ(readsMark(), 2) << "root refuses it";

  // An ordinary user's writer refuses the name; root removes the planted one and makes its own.
  EXPECT_EQ(victim_.runInChild([&] {
    plat::SharedMemory w;
    return !w.createForReaders(name, 100) && errno == EACCES ? 0 : 1;
  }),
            0);
  plat::SharedMemory mine;
  ASSERT_TRUE(mine.createForReaders(name, 100));
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(victim_.runInChild(readsMark), 0) << "root's section, without the planter's mark";
  mine.close();
}

// Root makes its section for readers whatever another user put under the name: a folder with something
// in it, a FIFO, a file, and entries made again and again as fast as they are taken away.
TEST_F(BetweenUsers, RootMakesItsSectionForReadersOverAnyPlantedEntry) {
  const std::string name = "Global\\Published";
  const std::string file = "/dev/shm" + plat::objectName(name);
  auto rootsOwn = [&](plat::SharedMemory& m) {
    struct stat st {};
    return lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_size == 100 &&
           (st.st_mode & 0777) == 0644 && static_cast<const unsigned char*>(m.data())[0] == 0;
  };
  const struct {
    const char* label;
    std::function<bool()> plant;
  } planted[] = {
      {"a folder with a file in it",
       [&] {
         return mkdir(file.c_str(), 0777) == 0 &&
                close(open((file + "/x").c_str(), O_CREAT | O_WRONLY, 0666)) == 0;
       }},
      {"a FIFO", [&] { return mkfifo(file.c_str(), 0666) == 0; }},
      {"a file", [&] { return close(open(file.c_str(), O_CREAT | O_WRONLY, 0644)) == 0; }},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.label);
    ASSERT_EQ(planter_.runInChild([&] { return p.plant() ? 0 : 1; }), 0);
    plat::SharedMemory mine;
    uid_t replaced = 0;
    ASSERT_TRUE(mine.createForReaders(name, 100, &replaced)) << strerror(errno);
    EXPECT_TRUE(rootsOwn(mine));
    EXPECT_EQ(replaced, planter_.uid());
    mine.close();
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(file, ec)) << "root's section went with it";
  }
  // A planter that makes a file or a folder under the name as soon as it is free.
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folders planted again and again" : "files planted again and again");
    UserChild again(&planter_, [&](Channel& ch) {
      ch.send("planting");
      for (int i = 0; i < 200000 && ch.receive(0).empty(); ++i)
        if (folder)
          mkdir(file.c_str(), 0777);
        else
          close(open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
      return 0;
    });
    ASSERT_EQ(again.receive(), "planting");
    for (int round = 0; round < 20; ++round) {
      plat::SharedMemory mine;
      ASSERT_TRUE(mine.createForReaders(name, 100)) << "round " << round << ": " << strerror(errno);
      EXPECT_TRUE(rootsOwn(mine)) << "round " << round;
      mine.close();
    }
    again.send("stop");
    EXPECT_EQ(again.wait(), 0);
    std::error_code ec;
    std::filesystem::remove_all(file, ec);
  }
}

// ---- the user's folder

// Processes of one user that look for their folder at once, while another user plants and takes away
// an entry under its first name again and again, all come to one folder.
TEST_F(BetweenUsers, EveryProcessOfAUserComesToOneFolderWhileAnotherTogglesItsName) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    newPrefix();
    const std::string first = victimFolderCandidate(0);
    UserChild toggler(&planter_, [&](Channel& ch) {
      ch.send("toggling");
      for (int i = 0; i < 20000; ++i) {
        if (mkdir(first.c_str(), 0777) == 0) rmdir(first.c_str());
      }
      return 0;
    });
    ASSERT_EQ(toggler.receive(), "toggling");
    std::vector<std::unique_ptr<UserChild>> processes;
    for (int i = 0; i < 6; ++i)
      processes.push_back(std::make_unique<UserChild>(&victim_, [](Channel& ch) {
        ch.receive(60);
        ch.send(plat::ownObjectFolder("/dev/shm"));
        return 0;
      }));
    for (auto& p : processes) p->send("go");
    std::vector<std::string> folders;
    for (auto& p : processes) folders.push_back(p->receive());
    for (const auto& f : folders) EXPECT_EQ(f, folders.front());
    EXPECT_FALSE(folders.front().empty());
    for (auto& p : processes) EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(toggler.wait(), 0);
  }
}

// ---- the check after the last test

// What the users' processes left in their own folders is found and named, and the folders go, whoever's
// they are (root's own folder too, made under the next name when another user planted the first).
TEST_F(BetweenUsers, TheCheckAfterTheTestsFindsWhatUsersLeftInTheirFolders) {
  const std::string rootFolder = "/dev/shm/velmorin." + prefix_ + "u0";
  ASSERT_EQ(planter_.runInChild([&] {
    return mkdir(rootFolder.c_str(), 0777) == 0 && chmod(rootFolder.c_str(), 0777) == 0 &&
                   plant(Plant::File0666, rootFolder + "/planted", "").size() == 1
               ? 0
               : 1;
  }),
            0);
  EXPECT_EQ(plat::ownObjectFolder("/dev/shm"), rootFolder + ".1");
  ASSERT_EQ(victim_.runInChild([] {
    auto* m = new plat::NamedMutex;  // never closed: left as by a killed process
    auto* l = new plat::NamedLock("Global\\LeftLock");
    return m->open("LeftMutex") && l->valid() ? 0 : 1;
  }),
            0);
  auto r = testsupport::runCommand({VELMORIN_NAMED_OBJECT_CHECK, prefix_});
  EXPECT_EQ(r.exitCode, 1) << r.describe();
  const std::string victimFolder = victimFolderCandidate(0) + "/velmorin." + prefix_ + "g.";
  for (const std::string& left : {victimFolder + "LeftMutex.mutex (file)",
                                  victimFolder + "LeftLock.lock (file)", rootFolder + "/planted (file)"})
    EXPECT_NE(r.out.find("left behind: " + left + "\n"), std::string::npos) << left << "\n" << r.out;
  EXPECT_EQ(r.out.find(".ready"), std::string::npos) << r.out;
  EXPECT_EQ(entriesOf("/dev/shm", "velmorin." + prefix_), std::vector<std::string>{});
  r = testsupport::runCommand({VELMORIN_NAMED_OBJECT_CHECK, prefix_});
  EXPECT_EQ(r.exitCode, 0) << r.describe();
}

}  // namespace
