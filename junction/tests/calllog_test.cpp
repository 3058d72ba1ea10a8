// The call log as hosts get it: records of the forwarders (golden texts), per-thread files, the log
// switched off, records of any size among other threads' records, and the files the log refuses.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "junction_host.h"
#include "testsupport/otheruser.h"
#include "testsupport/process.h"

using namespace junction_test;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// The log with the banner's counter, time, program and IDs and every address replaced by fixed words.
std::string normalised(const std::string& log) {
  std::string s = std::regex_replace(log,
                                     std::regex("\\d+: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d : Process : "
                                                "[^\n]*\\(PID : \\d+ : ThID : \\d+\\)\n"),
                                     "BANNER\n");
  return std::regex_replace(s, std::regex("[0-9a-f]{8,16} / "), "ADDR / ");
}

std::string threadFile(const TempDir& d) {
  return d.file("p11_" + std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid)) + ".log");
}

struct LoggedStub {
  TempDir dir{"junction"};
  std::unique_ptr<Junction> j;
  CK_FUNCTION_LIST_PTR l = nullptr;
  CK_SESSION_HANDLE h = 0;

  explicit LoggedStub(const std::string& script, bool multi = true) {
    auto a = stubModule(dir, "a", script);
    std::string cfg = "[LOG]\nPATH=" + dir.file("p11.log") + "\nMULTI_LOG_FILE=" + (multi ? "yes" : "no") +
                      "\n[Cryptoki]\nLIBRARY_0=" + a + "\n";
    j = std::make_unique<Junction>(dir, cfg);
    l = j->list();
    EXPECT_EQ(l->C_Initialize(nullptr), CKR_OK);
    j->slots();
    EXPECT_EQ(l->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  }
  // The records written after the ones the set-up made.
  std::string recordsSince(size_t offset) { return normalised(readFile(threadFile(dir)).substr(offset)); }
  size_t size() { return readFile(threadFile(dir)).size(); }
};

TEST(JunctionCallLog, ForwarderRecords) {
  LoggedStub s("slot 0 1\nrv C_GetAttributeValue 12\n");
  const size_t start = s.size();

  // A length query: the null buffer's form of the dump with the length the module wrote.
  CK_BYTE data[3] = {0xAB, 0xCD, 0xEF};
  CK_ULONG len = 0;
  ASSERT_EQ(s.l->C_Sign(s.h, data, sizeof data, nullptr, &len), CKR_OK);
  // A handle never handed out: no module call.
  EXPECT_EQ(s.l->C_Sign(0x77, data, sizeof data, nullptr, &len), CKR_SESSION_HANDLE_INVALID);
  // "Type invalid" for a template that asks for a private component becomes "sensitive".
  CK_BYTE buf[4];
  CK_ATTRIBUTE tmpl[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PRIVATE_EXPONENT, buf, sizeof buf}};
  EXPECT_EQ(s.l->C_GetAttributeValue(s.h, 5, tmpl, 2), CKR_ATTRIBUTE_SENSITIVE);
  CK_ATTRIBUTE label[] = {{CKA_LABEL, buf, sizeof buf}};
  EXPECT_EQ(s.l->C_GetAttributeValue(s.h, 5, label, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  // A user type without a name, and a search that finds nothing.
  EXPECT_EQ(s.l->C_Login(s.h, 7, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("secret-pin")), 10),
            CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 9;
  ASSERT_EQ(s.l->C_FindObjectsInit(s.h, nullptr, 3), CKR_OK);
  ASSERT_EQ(s.l->C_FindObjects(s.h, found, 4, &n), CKR_OK);

  const std::string expected =
      "\n--------------------------------\nBANNER\nC_Sign\n[in] hSession = 0x1\n[in] pData[ulDataLen] ADDR / "
      "3\n"
      "    ABCDEF\n[out] pSignature[*pulSignatureLen] \nNULL [size : 0x4 (4)]\nReturned:  0 CKR_OK\n"
      "\n--------------------------------\nBANNER\nC_Sign\n[in] hSession = 0x77\n[in] pData[ulDataLen] ADDR "
      "/ 3\n"
      "    ABCDEF\nReturned:  179 CKR_SESSION_HANDLE_INVALID\n"
      "\n--------------------------------\nBANNER\nC_GetAttributeValue\n[in] hSession = 0x1\n[in] hObject = "
      "0x5\n"
      "[in] pTemplate[2]: \n    CKA_MODULUS           ADDR / 0\n    CKA_PRIVATE_EXPONENT  ADDR / 4\n"
      "[out] pTemplate[2]: \n    CKA_MODULUS           ADDR / -1\n    CKA_PRIVATE_EXPONENT  ADDR / -1\n"
      "Error is CKR_ATTRIBUTE_SENSITIVE\nReturned:  17 CKR_ATTRIBUTE_SENSITIVE\n"
      "\n--------------------------------\nBANNER\nC_GetAttributeValue\n[in] hSession = 0x1\n[in] hObject = "
      "0x5\n"
      "[in] pTemplate[1]: \n    CKA_LABEL             ADDR / 4\n[out] pTemplate[1]: \n    CKA_LABEL          "
      "   ADDR / -1\n"
      "Error is CKR_ATTRIBUTE_SENSITIVE\nReturned:  18 CKR_ATTRIBUTE_TYPE_INVALID\n"
      "\n--------------------------------\nBANNER\nC_Login\n[in] hSession = 0x1\n[in] userType = (null)\n"
      "Returned:  0 CKR_OK\n"
      "\n--------------------------------\nBANNER\nC_FindObjectsInit\n[in] hSession = 0x1\n[in] "
      "pTemplate[3]: \n"
      "Returned:  0 CKR_OK\n"
      "\n--------------------------------\nBANNER\nC_FindObjects\n[in] hSession = 0x1\n"
      "[in] ulMaxObjectCount = 0x4\n[out] ulObjectCount = 0x0\nReturned:  0 CKR_OK\n";
  EXPECT_EQ(s.recordsSince(start), expected);
  EXPECT_EQ(countOf(stubCalls(s.dir, "a"), "C_Sign 1"), 1u);
}

TEST(JunctionCallLog, SharedFilePrefixesEveryLineAndPerThreadFilesDoNot) {
  LoggedStub shared("slot 0 1\n", false);
  const std::string log = readFile(shared.dir.file("p11.log"));
  const std::string prefix =
      "(PID:" + std::to_string(getpid()) + ": ThID:" + std::to_string(syscall(SYS_gettid)) + ") : ";
  EXPECT_NE(log.find(prefix + "C_OpenSession\n" + prefix + "[in] slotID = 0x0\n"), std::string::npos);
  EXPECT_NE(log.find("\n--------------------------------\n" + prefix), std::string::npos);

  LoggedStub multi("slot 0 1\n");
  std::thread other([&] {
    CK_SESSION_INFO info;
    EXPECT_EQ(multi.l->C_GetSessionInfo(multi.h, &info), CKR_OK);
  });
  other.join();
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(multi.dir.path()))
    if (e.path().filename().string().rfind("p11_" + std::to_string(getpid()) + "_", 0) == 0) ++files;
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(countOf(readFile(threadFile(multi.dir)), "C_GetSessionInfo"), 0u);
  EXPECT_EQ(countOf(readFile(threadFile(multi.dir)), "(PID:"), 0u);
}

// A record larger than the memory the host has left is written in pieces: the call itself is answered as
// the module answers it. (The sanitizers reserve more address space than any such limit allows.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JUNCTION_TEST_SANITIZED 1
#endif
#endif
#if !defined(JUNCTION_TEST_SANITIZED) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(JunctionCallLog, ARecordLargerThanTheMemoryLeftNeverFailsTheCall) {
  LoggedStub s("slot 0 1\n", false);
  const std::string log = s.dir.file("p11.log");
  const ChildOutcome child = runWithin(std::chrono::seconds(120), [&] {
    std::vector<CK_BYTE> data(32u << 20, 0x5A);
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) return 90;
    std::fclose(statm);
    // Room for the call, far from enough for the record's hex dump (over 70 MiB).
    const rlimit limit{static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (48u << 20),
                       RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 91;
    CK_ULONG len = 0;
    return static_cast<int>(s.l->C_Sign(s.h, data.data(), data.size(), nullptr, &len));
  });
  ASSERT_TRUE(child.ended) << child.err;
  EXPECT_EQ(child.exitCode, static_cast<int>(CKR_OK)) << child.err;
  const std::string text = readFile(log);
  const size_t sign = text.rfind("C_Sign\n");
  ASSERT_NE(sign, std::string::npos);
  EXPECT_NE(text.find("Returned:  0 CKR_OK\n", sign), std::string::npos);
}
#endif

TEST(JunctionCallLog, LogOffWritesNothingAndAnswersTheSame) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\n");
  Junction j(d, "[LOG]\nACTIVE=off\nPATH=" + d.file("p11.log") + "\n[Cryptoki]\nLIBRARY_0=" + a + "\n");
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  j.slots();
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(l->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(l->C_EncryptInit(h, &mech, 1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(l->C_EncryptInit(h, nullptr, 1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_FALSE(testsupport::fileExists(d.file("p11.log")));

  // A PATH in a folder that does not exist falls back to the default beside the host program.
  TempDir e("junction");
  Junction k(e, "[LOG]\nPATH=" + e.file("no/such/p11.log") +
                    "\n[Cryptoki]\nLIBRARY_0=" + stubModule(e, "a", "") + "\n");
  ASSERT_NE(k.list(), nullptr);
  EXPECT_FALSE(testsupport::fileExists(e.file("no/such/p11.log")));
}

}  // namespace

namespace {

// The hex dump that follows an attribute's line in a record, as one run of upper-case hex digits.
std::string dumpAfter(const std::string& body, const std::string& attribute) {
  size_t at = body.find("\n    " + attribute + " ");
  if (at == std::string::npos) return "(no " + attribute + " line)";
  at = body.find('\n', at + 1) + 1;
  std::string hex;
  for (size_t end;
       at < body.size() && body.compare(at, 4, "    ") == 0 && body.compare(at, 8, "    CKA_") != 0;
       at = end + 1) {
    end = body.find('\n', at);
    for (char c : body.substr(at, end - at))
      if (c != ' ') hex += c;
  }
  return hex;
}

std::string upperHex(const std::string& bytes) {
  std::string h = testsupport::hexEncode(bytes);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// One thread and a forked process log records of several hundred KiB (templates with large public
// values) while eight threads make small calls on the shared file: every record is in the file whole and
// in one piece, each of its lines carries its own process's and thread's prefix, and each large dump is
// complete and in order.
TEST(JunctionLogThreads, LargeRecordsReachTheSharedFileWholeAmongOtherThreads) {
  LoggedStub s("slot 0 1\n", false);
  const std::string path = s.dir.file("p11.log");
  const size_t start = readFile(path).size();

  std::string value(200 * 1024, '\0');
  std::string id(100 * 1024, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 + 1);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<char>(i * 13 + 5);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, value.data(), value.size()}, {CKA_ID, id.data(), id.size()}};
  constexpr int kLarge = 4;
  constexpr int kSmallThreads = 8;
  constexpr int kSmall = 150;
  const auto largeCalls = [&] {
    bool ok = true;
    for (int i = 0; i < kLarge; ++i) {
      ok = s.l->C_FindObjectsInit(s.h, tmpl, 3) == CKR_OK && ok;
      CK_OBJECT_HANDLE obj = 0;
      ok = s.l->C_CreateObject(s.h, tmpl, 3, &obj) == CKR_FUNCTION_NOT_SUPPORTED && ok;
    }
    return ok;
  };
  // Forked while this process runs no other thread.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(largeCalls() ? 0 : 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { EXPECT_TRUE(largeCalls()); });
  for (int t = 0; t < kSmallThreads; ++t)
    threads.emplace_back([&] {
      CK_SESSION_INFO info;
      for (int i = 0; i < kSmall; ++i) EXPECT_EQ(s.l->C_GetSessionInfo(s.h, &info), CKR_OK);
    });
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string log = readFile(path).substr(start);
  const std::string separator = "\n--------------------------------\n";
  ASSERT_EQ(log.compare(0, separator.size(), separator), 0);
  size_t large = 0;
  size_t small = 0;
  for (size_t at = separator.size(); at < log.size();) {
    size_t next = log.find(separator, at);
    if (next == std::string::npos) next = log.size();
    const std::string record = log.substr(at, next - at);
    at = next + separator.size();
    std::vector<std::string> lines;
    for (size_t p = 0; p < record.size();) {
      const size_t nl = record.find('\n', p);
      ASSERT_NE(nl, std::string::npos) << "a record that ends inside a line";
      lines.push_back(record.substr(p, nl - p));
      p = nl + 1;
    }
    ASSERT_GE(lines.size(), 3u) << record;
    const std::string prefix = lines[0].substr(0, lines[0].find(") : ") + 4);
    ASSERT_EQ(prefix.rfind("(PID:", 0), 0u) << lines[0];
    std::string body;
    for (const std::string& line : lines) {
      ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0)
          << "a line without the prefix of its record's thread: " << line.substr(0, 100);
      body += "\n" + line.substr(prefix.size());
    }
    ASSERT_EQ(countOf(body, "\nReturned:  "), 1u) << body.substr(0, 300);
    ASSERT_EQ(lines.back().compare(prefix.size(), 11, "Returned:  "), 0) << lines.back();
    const std::string name = lines[1].substr(prefix.size());
    if (name == "C_GetSessionInfo") {
      ++small;
      continue;
    }
    ASSERT_TRUE(name == "C_FindObjectsInit" || name == "C_CreateObject") << name;
    ++large;
    EXPECT_EQ(dumpAfter(body, "CKA_VALUE"), upperHex(value));
    EXPECT_EQ(dumpAfter(body, "CKA_ID"), upperHex(id));
  }
  EXPECT_EQ(large, 2u * 2 * kLarge);
  EXPECT_EQ(small, static_cast<size_t>(kSmallThreads * kSmall));
}

// A host that forks while its other threads open their own log files: every child can use the junction
// (its own C_Initialize and a call), and none waits for a lock that a thread of its parent held.
TEST(JunctionLogThreads, AChildForkedWhileOtherThreadsLogGoesOn) {
  LoggedStub s("slot 0 1\n");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
          CK_INFO info;
          EXPECT_EQ(s.l->C_GetInfo(&info), CKR_OK);
        });
      for (auto& t : threads) t.join();
    }
  });
  const int stuck = testsupport::forkedChildrenFailing(
      400,
      [&] {
        CK_INFO info;
        const CK_RV init = s.l->C_Initialize(nullptr);
        return (init == CKR_OK || init == CKR_CRYPTOKI_ALREADY_INITIALIZED) &&
               s.l->C_GetInfo(&info) == CKR_OK;
      },
      30);
  stop = true;
  churn.join();
  EXPECT_EQ(stuck, 0);
}

size_t openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return SIZE_MAX;  // the host itself can no longer open anything
  size_t n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the folder's own descriptor
}

// A thread's own log file belongs to the thread: a host that runs many short-lived threads under a low
// descriptor limit keeps as many log files open as it has live threads, and each thread's record is in
// its own file.
TEST(JunctionLogThreads, PerThreadFilesAreClosedWhenTheirThreadsEnd) {
  LoggedStub s("slot 0 1\n");
  const size_t before = openDescriptors();
  std::mutex m;
  std::vector<long> tids;
  {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct Restore {
      rlimit limit;
      ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{old};
    rlimit low = old;
    low.rlim_cur = before + 24;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    // 400 threads, eight alive at a time.
    for (int wave = 0; wave < 50; ++wave) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
          CK_SESSION_INFO info;
          EXPECT_EQ(s.l->C_GetSessionInfo(s.h, &info), CKR_OK);
          std::lock_guard<std::mutex> g(m);
          tids.push_back(syscall(SYS_gettid));
        });
      for (auto& t : threads) t.join();
    }
    EXPECT_EQ(openDescriptors(), before);
  }
  size_t missing = 0;
  for (long tid : tids) {
    const std::string file =
        s.dir.file("p11_" + std::to_string(getpid()) + "_" + std::to_string(tid) + ".log");
    if (!testsupport::fileExists(file) || countOf(readFile(file), "C_GetSessionInfo\n") != 1) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "threads without their record, of " << tids.size();
}

CK_FUNCTION_LIST_PTR endingThreadsList = nullptr;
// Calls from destructors that did not answer CKR_OK.
std::atomic<int> endingThreadsFailures{0};

// A host's per-thread object that calls the junction from its destructor.
struct InfoAtExit {
  bool armed = false;
  ~InfoAtExit() {
    CK_INFO info;
    if (armed && endingThreadsList->C_GetInfo(&info) != CKR_OK) ++endingThreadsFailures;
  }
};
thread_local InfoAtExit infoAtExit;

void closeSessionAtExit(void* session) {
  if (endingThreadsList->C_CloseSession(reinterpret_cast<uintptr_t>(session)) != CKR_OK)
    ++endingThreadsFailures;
}

void infoAtKeyExit(void*) {
  CK_INFO info;
  if (endingThreadsList->C_GetInfo(&info) != CKR_OK) ++endingThreadsFailures;
}

// The calls a host makes while its threads end, as C and C++ hosts close their per-thread state: a
// thread_local object whose destructor calls C_GetInfo, and pthread keys whose destructors close the
// thread's session or call C_GetInfo (key destructors run after every thread_local destructor, in the
// order the keys were made: one key is older than the junction's, one younger). Two threads make their
// first call of all from a key's destructor. Each call is answered and logged, the host keeps running,
// and the threads' records and files are gone when the threads are done.
TEST(JunctionLogThreads, CallsMadeWhileThreadsEndAreLogged) {
  pthread_key_t before;
  ASSERT_EQ(pthread_key_create(&before, closeSessionAtExit), 0);
  for (const bool multi : {false, true}) {
    LoggedStub s("slot 0 1\n", multi);
    pthread_key_t after;
    ASSERT_EQ(pthread_key_create(&after, infoAtKeyExit), 0);
    endingThreadsList = s.l;
    endingThreadsFailures = 0;
    // The session of a thread below, opened here: this thread's own file stays open.
    CK_SESSION_HANDLE last = 0;
    ASSERT_EQ(s.l->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &last), CKR_OK);
    const size_t descriptors = openDescriptors();
    for (int round = 0; round < 20; ++round) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([&s, &before, &after, i] {
          infoAtExit.armed = true;  // made before the thread's first call
          CK_SESSION_HANDLE h = 0;
          EXPECT_EQ(s.l->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
          if (i > 0) {
            CK_SESSION_INFO info;
            EXPECT_EQ(s.l->C_GetSessionInfo(h, &info), CKR_OK);
          }
          pthread_setspecific(before, reinterpret_cast<void*>(static_cast<uintptr_t>(h)));
          pthread_setspecific(after, &after);
        });
      for (auto& t : threads) t.join();
    }
    // Threads whose only call is the one a key's destructor makes.
    std::thread([&] {
      pthread_setspecific(before, reinterpret_cast<void*>(static_cast<uintptr_t>(last)));
    }).join();
    std::thread([&] { pthread_setspecific(after, &after); }).join();
    EXPECT_EQ(endingThreadsFailures.load(), 0) << multi;
    EXPECT_EQ(openDescriptors(), descriptors) << multi;
    pthread_key_delete(after);
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(s.dir.path()))
      if (e.path().extension() == ".log") log += readFile(e.path().string());
    EXPECT_EQ(countOf(log, "C_CloseSession\n"), 81u) << multi;
    EXPECT_EQ(countOf(log, "C_GetInfo\n"), 161u) << multi;
    EXPECT_EQ(countOf(stubCalls(s.dir, "a"), "C_CloseSession "), 81u) << multi;
  }
  pthread_key_delete(before);
}

// A junction copy in a folder of its own, with the log at logPath, initialised and finalised once;
// returns what it said on standard error.
std::string logOnce(const std::string& folder, const std::string& logPath, bool multi = false) {
  TempDir dir("junction");
  const std::string cfg = "[LOG]\nPATH=" + logPath + "\nMULTI_LOG_FILE=" + (multi ? "true" : "false") +
                          "\n[Cryptoki]\nLIBRARY_0=" + stubModule(dir, "a", "slot 0 1\n") + "\n";
  testing::internal::CaptureStderr();
  {
    Junction j(dir, cfg);
    CK_FUNCTION_LIST_PTR l = j.list();
    EXPECT_NE(l, nullptr) << folder;
    if (l) {
      EXPECT_EQ(l->C_Initialize(nullptr), CKR_OK);
      EXPECT_EQ(l->C_Finalize(nullptr), CKR_OK);
    }
  }
  return testing::internal::GetCapturedStderr();
}

// The log never follows a link, and takes an existing file only when it is a regular file of this user
// that nobody else may write; each refusal is a line on standard error naming the file.
TEST(JunctionLogFiles, LinksAndFilesThatOthersMayWriteAreRefused) {
  TempDir d("junction");
  const std::string target = d.file("target");
  testsupport::writeFile(target, "untouched\n");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const auto mode = [](const std::string& p, mode_t m) {
    testsupport::writeFile(p, "untouched\n");
    ASSERT_EQ(chmod(p.c_str(), m), 0);
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    bool used;
  } cases[] = {
      {"link.log", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, false},
      {"dangling.log",
       [&](const std::string& p) { ASSERT_EQ(symlink(d.file("made-through-link").c_str(), p.c_str()), 0); },
       false},
      {"everyone.log", [&](const std::string& p) { mode(p, 0666); }, false},
      {"group.log", [&](const std::string& p) { mode(p, 0620); }, false},
      {"second-name.log", [&](const std::string& p) { ASSERT_EQ(link(target.c_str(), p.c_str()), 0); },
       false},
      {"mine.log", [&](const std::string& p) { mode(p, 0644); }, true},
      {"new.log", [](const std::string&) {}, true},
      // A folder link of this user on the way is the user's own choice.
      {"own-folder-link/via-link.log",
       [&](const std::string&) {
         ASSERT_EQ(symlink(d.makeDir("real").c_str(), d.file("own-folder-link").c_str()), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    const std::string path = d.file(c.name);
    c.make(path);
    const std::string err = logOnce(c.name, path);
    if (c.used) {
      EXPECT_EQ(countOf(readFile(path), "C_Initialize\n"), 1u) << c.name;
      EXPECT_EQ(countOf(err, path), 0u) << c.name << ": " << err;
    } else {
      EXPECT_EQ(countOf(err, "Pkcs11-Junction: " + path + ": "), 1u) << c.name << ": " << err;
    }
  }
  struct stat st;
  ASSERT_EQ(stat(d.file("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(target), "untouched\n");
  EXPECT_EQ(readFile(d.file("everyone.log")), "untouched\n");
  EXPECT_EQ(readFile(d.file("group.log")), "untouched\n");
  EXPECT_FALSE(testsupport::fileExists(d.file("made-through-link")));
}

// Log files that another user planted in a shared folder, the shared file and a thread's own file,
// receive nothing of this host's records.
TEST(JunctionLogFiles, AnotherUsersFilesInASharedFolderAreRefused) {
  testsupport::OtherUser other;
  VELMORIN_REQUIRE_OTHER_USER(other);
  TempDir d("junction");
  ASSERT_EQ(chmod(d.path().c_str(), 0711), 0);
  const std::string shared = d.makeDir("shared");
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string theirs = shared + "/p11.log";
  const std::string theirThreadFile =
      shared + "/mine_" + std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid)) + ".log";
  ASSERT_EQ(other.runInChild([&] {
    umask(0);
    for (const std::string& p : {theirs, theirThreadFile}) {
      const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd < 0 || write(fd, "theirs\n", 7) != 7) return 1;
      close(fd);
    }
    return 0;
  }),
            0);

  std::string err = logOnce("shared file", theirs);
  EXPECT_EQ(countOf(err, "Pkcs11-Junction: " + theirs + ": "), 1u) << err;
  EXPECT_EQ(readFile(theirs), "theirs\n");

  err = logOnce("per-thread file", shared + "/mine.log", true);
  EXPECT_EQ(countOf(err, "Pkcs11-Junction: " + theirThreadFile + ": "), 1u) << err;
  EXPECT_EQ(readFile(theirThreadFile), "theirs\n");

  // A folder link of theirs on the way leads nowhere: not into a folder only this user may enter, to an
  // existing file or a new one.
  const std::string mine = d.makeDir("private");
  ASSERT_EQ(chmod(mine.c_str(), 0700), 0);
  testsupport::writeFile(mine + "/p11.log", "mine\n");
  ASSERT_EQ(chmod((mine + "/p11.log").c_str(), 0600), 0);
  const std::string theirLink = shared + "/logs";
  ASSERT_EQ(other.runInChild([&] { return symlink(mine.c_str(), theirLink.c_str()); }), 0);
  for (const std::string name : {"p11.log", "new.log"}) {
    err = logOnce("through their link", theirLink + "/" + name);
    EXPECT_EQ(countOf(err, "Pkcs11-Junction: " + theirLink + "/" + name + ": "), 1u) << err;
    EXPECT_EQ(countOf(err, theirLink + " on its way belongs to another user"), 1u) << err;
  }
  EXPECT_EQ(readFile(mine + "/p11.log"), "mine\n");
  EXPECT_FALSE(testsupport::fileExists(mine + "/new.log"));
}

// Another user who may rename entries in a folder on the log's way (0777 without the sticky bit) swaps
// this host's folder link there with links of its own (renameat2 RENAME_EXCHANGE) as fast as it can, while
// the host's threads open their own log files through it. Every file the log makes is in the folder this
// host's link names: none in the other user's folder, none in a folder of this host's that only the other
// user's link names.
TEST(JunctionLogThreads, AFolderLinkSwappedWhileTheLogFollowsItLeadsNowhereElse) {
  testsupport::OtherUser other;
  VELMORIN_REQUIRE_OTHER_USER(other);
  TempDir d("junction");
  ASSERT_EQ(chmod(d.path().c_str(), 0711), 0);
  const std::string shared = d.makeDir("shared");
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::string mine = d.makeDir("mine");
  const std::string elsewhere = d.makeDir("elsewhere");
  testsupport::writeFile(elsewhere + "/p11.log", "mine, elsewhere\n");
  ASSERT_EQ(chmod((elsewhere + "/p11.log").c_str(), 0600), 0);
  const std::string theirs = shared + "/theirs";
  ASSERT_EQ(symlink(mine.c_str(), (shared + "/logs").c_str()), 0);
  ASSERT_EQ(other.runInChild([&] {
    if (mkdir(theirs.c_str(), 0777) != 0 || chmod(theirs.c_str(), 0777) != 0) return 1;
    if (symlink(theirs.c_str(), (shared + "/decoy").c_str()) != 0) return 2;
    return symlink(elsewhere.c_str(), (shared + "/decoy2").c_str()) == 0 ? 0 : 3;
  }),
            0);

  TempDir hostDir("junction");
  Junction j(hostDir, "[LOG]\nPATH=" + shared + "/logs/p11.log\nMULTI_LOG_FILE=yes\n[Cryptoki]\nLIBRARY_0=" +
                          stubModule(hostDir, "a", "slot 0 1\n") + "\n");
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_NE(l, nullptr);

  constexpr auto kBudget = std::chrono::seconds(3);
  const auto until = std::chrono::steady_clock::now() + kBudget;
  std::atomic<long> swaps{0};
  std::thread attacker([&] {
    const int rc = other.runInChild([&] {
      const int dir = open(shared.c_str(), O_PATH | O_DIRECTORY);
      long n = 0;
      while (std::chrono::steady_clock::now() < until)
        for (const char* decoy : {"decoy", "decoy2"})
          for (int back = 0; back < 2; ++back)
            if (renameat2(dir, "logs", dir, decoy, RENAME_EXCHANGE) == 0) ++n;
      return n > 0 ? 0 : 1;
    });
    swaps = rc == 0 ? 1 : 0;
  });
  testing::internal::CaptureStderr();
  size_t threads = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::thread> wave;
    for (int i = 0; i < 8; ++i)
      wave.emplace_back([&] {
        CK_INFO info;
        EXPECT_EQ(l->C_GetInfo(&info), CKR_OK);
      });
    for (auto& t : wave) t.join();
    threads += wave.size();
  }
  attacker.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(swaps.load(), 1) << "the other user could not swap the links";

  const auto filesIn = [](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    return names;
  };
  EXPECT_EQ(filesIn(theirs), std::vector<std::string>{}) << "of " << threads << " threads";
  EXPECT_EQ(filesIn(elsewhere), std::vector<std::string>{"p11.log"}) << "of " << threads << " threads";
  EXPECT_EQ(readFile(elsewhere + "/p11.log"), "mine, elsewhere\n");
  EXPECT_GT(filesIn(mine).size(), 0u);
}

}  // namespace
