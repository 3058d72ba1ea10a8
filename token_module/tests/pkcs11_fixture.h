// Shared set-up of the module tests: a private copy of tovelin11.so in a temporary folder (so its
// options file and shared section are the test's own), a device folder served by the token
// simulator, and the module loaded with dlopen as a host loads it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plat/dynload.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
#include "tovsim/simulator.h"

namespace p11test {

// The vendor entries that follow the standard list in the block C_GetFunctionList returns.
struct ExtendedList {
  CK_FUNCTION_LIST standard;
  void* vendor[10];
};

inline std::string text(const unsigned char* field, size_t n) {
  return std::string(reinterpret_cast<const char*>(field), n);
}
inline std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>("tov11");
    prefix_ = testsupport::uniqueIpcPrefix();
    deviceDir_ = dir_->file("devices");
    setenv("VELMORIN_DEVICE_DIR", deviceDir_.c_str(), 1);
    modulePath_ = dir_->file("tovelin11.so");
    testsupport::writeFile(modulePath_,
                           testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/tovelin11.so"));
    sim_ = std::make_unique<tovsim::Simulator>(deviceDir_);
  }

  void TearDown() override {
    if (f_) {
      f_->C_Finalize(nullptr);
      // The block is the caller's to free.
      delete reinterpret_cast<ExtendedList*>(f_);
    }
    f_ = nullptr;
    lib_.close();
    sim_.reset();
    testsupport::removeNamedObjects(prefix_);
  }

  // Paths of this test's named objects: memory, lock files and sockets in /dev/shm and in the users'
  // folders there (the folders themselves, and their ready marks, stay as long as the user).
  std::vector<std::string> namedObjectFiles() const {
    std::vector<std::string> files;
    const std::string mark = "velmorin." + prefix_;
    auto list = [](const std::string& folder, const std::string& start, auto&& each) {
      if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
          const std::string name = e->d_name;
          if (name != "." && name != ".." && name.compare(0, start.size(), start) == 0)
            each(folder + "/" + name);
        }
        closedir(d);
      }
    };
    list("/dev/shm", mark, [&](const std::string& path) {
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        list(path, "", [&](const std::string& inner) {
          if (inner.substr(inner.rfind('/') + 1) != ".ready") files.push_back(inner);
        });
      else
        files.push_back(path);
    });
    return files;
  }

  // Loads the module without initialising it.
  void load() {
    ASSERT_TRUE(lib_.open(modulePath_)) << lib_.error();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(lib_.symbol("C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&f_), CKR_OK);
  }
  void start() {
    load();
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  }

  tovsim::TokenConfig token(const std::string& id, uint8_t major = 5, uint8_t minor = 120) {
    tovsim::TokenConfig c;
    c.id = id;
    c.firmwareMajor = major;
    c.firmwareMinor = minor;
    return c;
  }
  // One token (id "t") with this firmware, then the module started: the token is in slot 0.
  void startWith(uint8_t major, uint8_t minor) {
    sim_->attach(token("t", major, minor));
    start();
  }

  CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION, CK_SLOT_ID slot = 0) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f_->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin) {
    return f_->C_Login(h, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }
  CK_STATE state(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }

  void writeConfig(const std::string& content) {
    testsupport::writeFile(dir_->file("tovelin11.cfg"), content);
  }

  std::unique_ptr<testsupport::TempDir> dir_;
  std::string prefix_, deviceDir_, modulePath_;
  std::unique_ptr<tovsim::Simulator> sim_;
  plat::Library lib_;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

}  // namespace p11test
