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
// Exit status 0 when the module let the process end normally; the calls' failures give 10 and up.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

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

void openSession(CK_FUNCTION_LIST_PTR f) {
  CK_SESSION_HANDLE h = 0;
  if (f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) std::exit(13);
  const char pin[] = "12345678";
  if (f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), 8) != CKR_OK)
    std::exit(14);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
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
