// A host program for the tests of the module's life in a process: it loads tovelin11.so by path
// and leaves in the order given, as real hosts do. Device folder and IPC prefix come from the
// environment the test set.
//   module_host <module path> <order>
// Orders:
//   exit            initialise, open a session, leave main without C_Finalize or dlclose
//   finalize        initialise, C_Finalize, leave main without dlclose
//   dlclose         initialise, open a session, dlclose without C_Finalize, leave main
//   thread-exit     initialise; one thread waits for a slot event, another calls exit()
//   fork-exit       initialise, open a session; a forked child calls exit(); then the parent leaves
//   finalize-close  initialise, C_Finalize, dlclose (the well-behaved host, for comparison)
//   killed          initialise, log in, then die by SIGKILL (nothing of the module runs at the end)
//   object-event    initialise, print "ready", wait (blocking) for the next certificate event and print
//                   "slot <n> event <code>"; ends after 20 s in any case
//   wait            initialise, log in, print "ready", then leave main when standard input ends
//   login <user type> <pin>
//                   initialise, open a session, log in as that user type, leave main
//   init-token <so pin>
//                   initialise, C_InitToken on slot 0 with the label "host", leave main
//   work <seconds>  initialise, log in, then for that long draw random bytes (enciphered on the link)
//                   and search the private keys; prints "calls <n> failures <n>", exit 0 when none
//                   failed
//   key-in-memory <hex key>
//                   looks for the link key's schedule in this process's memory after a login,
//                   C_Logout, a login and C_CloseAllSessions, and prints what it found
// Exit status 0 when the module let the process end normally; the calls' failures give 10 and up.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "link_cipher.h"

namespace {

// The RC5 key schedule of a 16-byte key, held masked so that this program keeps no copy of its own.
constexpr uint8_t kMask = 0xA5;
std::vector<uint8_t> maskedSchedule(const std::string& hexKey) {
  uint8_t key[tovelin::kRc5KeyBytes] = {};
  for (size_t i = 0; i < sizeof key && 2 * i + 1 < hexKey.size(); ++i)
    key[i] = static_cast<uint8_t>(std::stoul(hexKey.substr(2 * i, 2), nullptr, 16));
  uint32_t words[tovelin::kRc5ScheduleWords];
  tovelin::rc5SetupKey(words, key);
  std::vector<uint8_t> masked(sizeof words);
  const auto* bytes = reinterpret_cast<const uint8_t*>(words);
  for (size_t i = 0; i < masked.size(); ++i) masked[i] = bytes[i] ^ kMask;
  tovelin::secureWipe(words, sizeof words);
  tovelin::secureWipe(key, sizeof key);
  return masked;
}

// Whether the pattern lies anywhere in this process's writable memory. The memory is read through
// process_vm_readv, which reports a hole instead of faulting; reservations of a gigabyte and more
// (a sanitizer's shadow) are passed over.
bool inMemory(const std::vector<uint8_t>& masked) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<uintptr_t, uintptr_t>> regions;
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (perms[0] == 'r' && perms[1] == 'w' && to - from < (uintptr_t(1) << 30))
      regions.emplace_back(from, to);
  }
  static std::vector<uint8_t> chunk(1 << 20);
  const size_t overlap = masked.size() - 1;
  // The first bytes in the clear make the search fast; a match is confirmed on the masked rest.
  uint8_t head[8];
  for (size_t i = 0; i < sizeof head; ++i) head[i] = masked[i] ^ kMask;
  bool found = false;
  for (const auto& [from, to] : regions) {
    for (uintptr_t at = from; !found && at < to; at += chunk.size() - overlap) {
      size_t n = std::min<size_t>(chunk.size(), to - at);
      iovec local{chunk.data(), n}, remote{reinterpret_cast<void*>(at), n};
      ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
      const uint8_t* p = chunk.data();
      const uint8_t* end = chunk.data() + std::max<ssize_t>(got, 0);
      while (!found && (p = static_cast<const uint8_t*>(memmem(p, end - p, head, sizeof head))) != nullptr) {
        size_t j = sizeof head;
        while (p + j < end && j < masked.size() && static_cast<uint8_t>(p[j] ^ kMask) == masked[j]) ++j;
        found = j == masked.size();
        ++p;
      }
      if (n < chunk.size()) break;
    }
  }
  std::memset(head, 0, sizeof head);
  std::fill(chunk.begin(), chunk.end(), 0);
  return found;
}

CK_FUNCTION_LIST_PTR load(const char* path, void** handle) {
  *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!*handle) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    std::exit(10);
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(*handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (!get || get(&f) != CKR_OK) std::exit(11);
  if (f->C_Initialize(nullptr) != CKR_OK) std::exit(12);
  return f;
}

void login(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h) {
  const char pin[] = "12345678";
  if (f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), 8) != CKR_OK)
    std::exit(14);
}

// A read/write session on slot 0, logged in as the user.
CK_SESSION_HANDLE openSession(CK_FUNCTION_LIST_PTR f) {
  CK_SESSION_HANDLE h = 0;
  if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) std::exit(13);
  login(f, h);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string order = argv[2];
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR f = load(argv[1], &handle);
  if (order == "exit") {
    openSession(f);
    return 0;
  }
  if (order == "finalize") {
    if (f->C_Finalize(nullptr) != CKR_OK) return 15;
    return 0;
  }
  if (order == "dlclose") {
    openSession(f);
    if (dlclose(handle) != 0) return 16;
    return 0;
  }
  if (order == "finalize-close") {
    if (f->C_Finalize(nullptr) != CKR_OK) return 15;
    if (dlclose(handle) != 0) return 16;
    return 0;
  }
  if (order == "key-in-memory" && argc == 4) {
    const auto masked = maskedSchedule(argv[3]);
    auto where = [&] { return inMemory(masked) ? "found" : "gone"; };
    CK_SESSION_HANDLE h = openSession(f);
    std::printf("logged in: %s, ", where());
    if (f->C_Logout(h) != CKR_OK) return 19;
    std::printf("logged out: %s, ", where());
    login(f, h);
    std::printf("logged in: %s, ", where());
    if (f->C_CloseAllSessions(0) != CKR_OK) return 20;
    std::printf("all closed: %s\n", where());
    return 0;
  }
  if (order == "wait") {
    openSession(f);
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }
  if (order == "login" && argc == 5) {
    CK_SESSION_HANDLE h = 0;
    if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return 13;
    const std::string pin = argv[4];
    return f->C_Login(h, std::stoul(argv[3]),
                      reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size()) == CKR_OK
               ? 0
               : 14;
  }
  if (order == "init-token" && argc == 4) {
    const std::string pin = argv[3];
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "host", 4);
    return f->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size(),
                          label) == CKR_OK
               ? 0
               : 24;
  }
  if (order == "work" && argc == 4) {
    CK_SESSION_HANDLE h = openSession(f);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    long calls = 0, failures = 0;
    while (std::chrono::steady_clock::now() < end) {
      uint8_t random[32];
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
      CK_OBJECT_HANDLE found[4];
      CK_ULONG n = 0;
      for (CK_RV rv : {f->C_GenerateRandom(h, random, sizeof random), f->C_FindObjectsInit(h, &t, 1),
                       f->C_FindObjects(h, found, 4, &n), f->C_FindObjectsFinal(h)}) {
        ++calls;
        if (rv != CKR_OK) {
          if (++failures <= 5) std::printf("failed with 0x%lx\n", static_cast<unsigned long>(rv));
        }
      }
    }
    std::printf("calls %ld failures %ld\n", calls, failures);
    return failures == 0 ? 0 : 23;
  }
  if (order == "object-event") {
    using Wait = CK_RV (*)(CK_FLAGS, CK_SLOT_ID*, CK_ULONG, CK_ULONG*);
    auto wait = reinterpret_cast<Wait>(dlsym(handle, "C_WaitForObjectEvent"));
    if (!wait) return 21;
    alarm(20);
    std::printf("ready\n");
    std::fflush(stdout);
    CK_SLOT_ID slot = 99;
    CK_ULONG event = 0;
    if (wait(0, &slot, 1, &event) != CKR_OK) return 22;
    std::printf("slot %lu event %lu\n", slot, event);
    return 0;
  }
  if (order == "killed") {
    openSession(f);
    raise(SIGKILL);
  }
  if (order == "fork-exit") {
    openSession(f);
    pid_t child = fork();
    if (child == 0) std::exit(0);  // the child has the module's state but not its thread
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 18;
    return f->C_Finalize(nullptr) == CKR_OK ? 0 : 15;
  }
  if (order == "thread-exit") {
    openSession(f);
    std::thread waiter([f] {
      CK_SLOT_ID slot = 0;
      f->C_WaitForSlotEvent(0, &slot, nullptr);
      // Woken by the module's shutdown: stay out of the way while the process ends.
      for (;;) pause();
    });
    std::thread leaver([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::exit(0);
    });
    waiter.join();
    return 17;
  }
  return 64;
}
