// Per-command cost of the HID module (over the simulated token in this process) against SoftHSM2:
// C_SignInit + C_Sign with an RSA-2048 key and C_EncryptInit + C_Encrypt of 4 KiB with AES-CBC. The
// simulator records how long its firmware took for each command; that is the token's work, and what is
// left of the module's time is its host side (the module, the smart-key API, the exchange with its locks
// and the transport), set against SoftHSM2's whole call. The system calls of one APDU exchange are counted
// on the calling thread, where the host side runs.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <plat/namedmutex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hidsim/firmware.h"
#include "hidsim/simulator.h"
#include "testsupport/tempdir.h"
#include "testsupport/testsupport.h"
#include "testsupport/util.h"
#include "bench_arguments.h"
#include "syscall_counter.h"

namespace {

const char kUsage[] =
    "usage: bench_hid_module [iterations]\n"
    "       bench_hid_module --help\n"
    "C_SignInit + C_Sign (RSA-2048, SHA256-RSA-PKCS) and C_EncryptInit + C_Encrypt (AES-CBC, 4 KiB)\n"
    "through TovelinHID_Pkcs11 over a simulated 65-byte HID token in this process, against SoftHSM2.\n"
    "Per call, medians over the iterations (default 200): the module's time, the token's own work, the\n"
    "host side (the difference), SoftHSM2's whole call, the ratio host side / SoftHSM2, the APDU exchanges\n"
    "and the system calls of one exchange (counted when the kernel's raw_syscalls tracepoint is open to\n"
    "this user). Its temporary folders go on every exit, Ctrl-C included.\n";

// The simulator's key for this token: attaching it, clearing its records and reading them must all
// use the same one.
constexpr const char* kTokenId = "a";

// Turns a failed call into an exception that main reports. The code is printed in decimal while
// PKCS#11 lists codes in hex: CKR_PIN_INCORRECT, 0xA0, shows as 160.
void need(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

// One module under measurement. load() supplies f, prepare() the session and both key handles, and
// sign() and encrypt() then only use them. The session has to stay open throughout, as the login
// and the AES key end with it.
struct Side {
  std::string name;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE rsa = 0, aes = 0;
};

// Both modules export the same C_ names, so each is opened with RTLD_LOCAL and its function list
// is taken through its own handle. The environment variables naming their settings must be set
// before this call, because C_Initialize runs here.
CK_FUNCTION_LIST_PTR load(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  need(get(&f), "C_GetFunctionList");
  need(f->C_Initialize(nullptr), "C_Initialize");
  return f;
}

// Token, PINs, an RSA-2048 key pair on the token and an AES-128 key for the session.
void prepare(Side& side) {
  CK_FUNCTION_LIST_PTR f = side.f;
  // Room for eight slots. With more, C_GetSlotList returns CKR_BUFFER_TOO_SMALL and need() throws.
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  need(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  if (n == 0) throw std::runtime_error(side.name + " has no token");
  CK_SLOT_ID slot = slots[0];
  CK_UTF8CHAR label[32];
  // A token label is 32 bytes, padded with blanks and without a closing null.
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "bench", 5);
  need(f->C_InitToken(slot, (CK_UTF8CHAR_PTR) "12345678", 8, label), "C_InitToken");
  // A fresh SoftHSM2 token moves to a new slot once initialised.
  n = 8;
  // The first call replaced n with the number of slots found, so it was set back to the size of
  // the array before asking again.
  need(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  slot = slots[0];
  CK_SESSION_HANDLE so = 0;
  need(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so), "C_OpenSession");
  need(f->C_Login(so, CKU_SO, (CK_UTF8CHAR_PTR) "12345678", 8), "SO login");
  need(f->C_InitPIN(so, (CK_UTF8CHAR_PTR) "1111", 4), "C_InitPIN");
  // The security officer has to log out first: PKCS#11 refuses a user login while the other role
  // is logged in to the token.
  f->C_Logout(so);
  f->C_CloseSession(so);
  need(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &side.s),
       "C_OpenSession");
  need(f->C_Login(side.s, CKU_USER, (CK_UTF8CHAR_PTR) "1111", 4), "user login");
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 2048;
  CK_BYTE id[] = {1};
  CK_ATTRIBUTE pub[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ID, id, 1}, {CKA_VERIFY, &yes, 1}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_ID, id, 1}, {CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE pubh = 0;
  // The public handle is dropped because only signatures are made, none verified.
  need(f->C_GenerateKeyPair(side.s, &gen, pub, 4, priv, 4, &pubh, &side.rsa), "C_GenerateKeyPair");
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_AES;
  CK_BYTE value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Without CKA_TOKEN the key is a session object. Its value is fixed, so both modules encrypt
  // with the same key.
  CK_ATTRIBUTE aes[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, value, sizeof value},
                        {CKA_ENCRYPT, &yes, 1}};
  need(f->C_CreateObject(side.s, aes, 4, &side.aes), "C_CreateObject");
}

// Each C_Sign ends the operation, so C_SignInit is part of every run and of the measured time. A
// 2048-bit key gives a signature of 256 bytes, exactly the room in sig; a larger key would need
// more.
void sign(Side& side) {
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE data[64] = {}, sig[256];
  CK_ULONG n = sizeof sig;
  need(side.f->C_SignInit(side.s, &m, side.rsa), "C_SignInit");
  need(side.f->C_Sign(side.s, data, sizeof data, sig, &n), "C_Sign");
}

// CKM_AES_CBC adds no padding: the input must be a multiple of 16 bytes, and the output has the
// input's length. 4096 bytes are 256 blocks, so out fits exactly.
void encrypt(Side& side) {
  CK_BYTE iv[16] = {}, in[4096] = {}, out[4096];
  CK_MECHANISM m = {CKM_AES_CBC, iv, sizeof iv};
  CK_ULONG n = sizeof out;
  need(side.f->C_EncryptInit(side.s, &m, side.aes), "C_EncryptInit");
  need(side.f->C_Encrypt(side.s, in, sizeof in, out, &n), "C_Encrypt");
}

// Sorts its own copy, leaving the caller's order alone. For an even count it takes the upper of
// the two middle values, without averaging: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The operation is a plain function of a Side, so the very same code runs against both modules.
struct Row {
  const char* what;
  void (*op)(Side&);
};

}  // namespace

int main(int argc, char** argv) {
  // Checked before the arguments are read, so --help together with a second argument also ends
  // here with 2.
  if (argc > 2) {
    std::fprintf(stderr, "bench_hid_module: one iteration count at most\n%s", kUsage);
    return 2;
  }
  // isCount lets an all-digit argument such as 50 through, and the result is then -1, which means
  // go on. Anything else, "-5" included, is left to plat::readArguments.
  if (const int status = bench::readArguments(
          argc, argv, [](std::FILE* to) { std::fputs(kUsage, to); }, bench::isCount);
      status >= 0)
    return status;
  testsupport::removeTempDirsOnExit();
  // A count of 0 is raised to 1, so the division by iterations further down is always defined.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  try {
    testsupport::TempDir dir("bench_hid");
    testsupport::uniqueIpcPrefix();
    // Set before the module is loaded, and to the same folder the simulator is given below; that
    // folder is where the two meet.
    setenv("VELMORIN_DEVICE_DIR", (dir.path() + "/dev").c_str(), 1);
    const std::string settings = dir.path() + "/hid_token.conf";
    testsupport::writeFile(
        settings,
        "[hid_token]\ndevice_filter = tr5400,unused,vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250\n");
    chmod(settings.c_str(), 0600);
    setenv("VELMORIN_HID_SETTINGS", settings.c_str(), 1);
    hidsim::Simulator sim(dir.path() + "/dev");
    hidsim::FirmwareConfig config;
    config.label = "bench";
    config.serial = "SERIAL-bench";
    hidsim::TokenConfig token;
    token.id = kTokenId;
    token.transport = hidsim::Transport::Report65;
    token.firmware = std::make_shared<hidsim::TokenFirmware>(config);
    // The token is attached before the module is loaded, because prepare() does not wait for one:
    // it throws when the first slot list is empty.
    sim.attach(token);

    const std::string tokens = dir.path() + "/softhsm";
    mkdir(tokens.c_str(), 0700);
    testsupport::writeFile(
        dir.path() + "/softhsm2.conf",
        "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // SoftHSM2 finds its configuration through this variable. The private token folder keeps
    // C_InitToken away from tokens the user already has.
    setenv("SOFTHSM2_CONF", (dir.path() + "/softhsm2.conf").c_str(), 1);

    Side ours{"TovelinHID_Pkcs11"}, peer{"SoftHSM2"};
    ours.f = load(HID_MODULE_SO);
    peer.f = load(SOFTHSM2_SO);
    prepare(ours);
    prepare(peer);

    // The counter follows the thread that creates it, so it is made on the thread that later runs
    // the operations. Work done on other threads is not counted.
    bench::SyscallCounter counter;
    std::printf("per call over %d runs, medians in us; ratio = host side / SoftHSM2\n", iterations);
    std::printf("%-40s %10s %10s %10s %10s %7s %9s %13s\n", "call", "ours", "token", "host side", "SoftHSM2",
                "ratio", "exch/call", "syscalls/exch");
    for (const Row& row :
         {Row{"C_SignInit+C_Sign RSA-2048", sign}, Row{"C_EncryptInit+C_Encrypt AES-CBC 4 KiB", encrypt}}) {
      // One untimed run on each side keeps first-call costs out of the medians.
      row.op(ours);
      row.op(peer);
      std::vector<double> whole, work, host, soft;
      size_t exchanges = 0;
      for (int i = 0; i < iterations; ++i) {
        // Cleared each time so that the records read after the call belong to this call alone;
        // otherwise w would grow with every iteration.
        sim.clearRequests(kTokenId);
        const auto t0 = std::chrono::steady_clock::now();
        row.op(ours);
        // The clock is read before the records are fetched, so fetching them is not charged to the
        // module.
        const double t = micros(std::chrono::steady_clock::now() - t0);
        double w = 0;
        for (const hidsim::RequestRecord& r : sim.requests(kTokenId)) {
          w += static_cast<double>(r.workNanos) / 1000;
          ++exchanges;
        }
        whole.push_back(t);
        work.push_back(w);
        // The difference is taken per run and its median later, so the printed host side need not
        // equal "ours" less "token". Runs of 10, 20 and 30 us with token work of 1, 15 and 16
        // leave 9, 5 and 14: the median is 9, while the medians differ by 20 - 15 = 5.
        host.push_back(t - w);
        // The peer runs within the same iteration, so a change in the machine's load over time
        // falls on both sides.
        const auto p0 = std::chrono::steady_clock::now();
        row.op(peer);
        soft.push_back(micros(std::chrono::steady_clock::now() - p0));
      }
      // A mean, unlike the time columns: 600 exchanges over 200 runs give 3.0.
      const double perCall = static_cast<double>(exchanges) / iterations;
      // Counting slows every system call down: a run of its own.
      sim.clearRequests(kTokenId);
      const int counted = std::min(iterations, 50);
      const long long calls = counter.during([&] {
        for (int i = 0; i < counted; ++i) row.op(ours);
      });
      // The exchanges of the counted runs only, to match calls. With 1200 calls and 150 exchanges
      // the column shows 8.0.
      const size_t countedExchanges = sim.requests(kTokenId).size();
      char perExchange[32] = "-";
      // The dash stays when the counter gave -1 or no exchange was recorded, which also avoids
      // dividing by zero.
      if (calls >= 0 && countedExchanges > 0)
        std::snprintf(perExchange, sizeof perExchange, "%.1f", static_cast<double>(calls) / countedExchanges);
      const double h = median(host), s = median(soft);
      std::printf("%-40s %10.1f %10.1f %10.1f %10.1f %7.2f %9.1f %13s\n", row.what, median(whole),
                  median(work), h, s, s > 0 ? h / s : 0.0, perCall, perExchange);
    }
    if (!counter.available())
      std::printf(
          "(system calls not counted: the kernel keeps the raw_syscalls tracepoint from this user)\n");
    // Both modules are finalised while the simulator and the temporary folder still exist; those
    // go at the end of this block, the simulator before the folder.
    ours.f->C_Finalize(nullptr);
    peer.f->C_Finalize(nullptr);
    plat::NamedMutex::removePrefixFolder();
  } catch (const std::exception& e) {
    // An exception skips the call at the end of the try block, so it is repeated here. The
    // simulator and the temporary folder are already gone by now, destroyed as the exception left
    // the block.
    plat::NamedMutex::removePrefixFolder();
    std::fprintf(stderr, "bench_hid_module: %s\n", e.what());
    return 1;
  }
  return 0;
}
