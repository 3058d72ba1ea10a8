// Per-command cost of the HID module (over the simulated token in this process) against SoftHSM2:
// C_SignInit + C_Sign with an RSA-2048 key and C_EncryptInit + C_Encrypt of 4 KiB with AES-CBC.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/stat.h>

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

namespace {

void need(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

struct Side {
  std::string name;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE rsa = 0, aes = 0;
};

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
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  need(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  if (n == 0) throw std::runtime_error(side.name + " has no token");
  CK_SLOT_ID slot = slots[0];
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "bench", 5);
  need(f->C_InitToken(slot, (CK_UTF8CHAR_PTR) "12345678", 8, label), "C_InitToken");
  // A fresh SoftHSM2 token moves to a new slot once initialised.
  n = 8;
  need(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
  slot = slots[0];
  CK_SESSION_HANDLE so = 0;
  need(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so), "C_OpenSession");
  need(f->C_Login(so, CKU_SO, (CK_UTF8CHAR_PTR) "12345678", 8), "SO login");
  need(f->C_InitPIN(so, (CK_UTF8CHAR_PTR) "1111", 4), "C_InitPIN");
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
  need(f->C_GenerateKeyPair(side.s, &gen, pub, 4, priv, 4, &pubh, &side.rsa), "C_GenerateKeyPair");
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_AES;
  CK_BYTE value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CK_ATTRIBUTE aes[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, value, sizeof value},
                        {CKA_ENCRYPT, &yes, 1}};
  need(f->C_CreateObject(side.s, aes, 4, &side.aes), "C_CreateObject");
}

double median_us(int iterations, const std::function<void()>& op) {
  std::vector<double> t;
  for (int i = 0; i < iterations; ++i) {
    auto a = std::chrono::steady_clock::now();
    op();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void sign(Side& side) {
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE data[64] = {}, sig[256];
  CK_ULONG n = sizeof sig;
  need(side.f->C_SignInit(side.s, &m, side.rsa), "C_SignInit");
  need(side.f->C_Sign(side.s, data, sizeof data, sig, &n), "C_Sign");
}

void encrypt(Side& side) {
  CK_BYTE iv[16] = {}, in[4096] = {}, out[4096];
  CK_MECHANISM m = {CKM_AES_CBC, iv, sizeof iv};
  CK_ULONG n = sizeof out;
  need(side.f->C_EncryptInit(side.s, &m, side.aes), "C_EncryptInit");
  need(side.f->C_Encrypt(side.s, in, sizeof in, out, &n), "C_Encrypt");
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  try {
    testsupport::TempDir dir("bench_hid");
    setenv("VELMORIN_IPC_PREFIX", testsupport::uniqueIpcPrefix().c_str(), 1);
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
    token.id = "a";
    token.transport = hidsim::Transport::Report65;
    token.firmware = std::make_shared<hidsim::TokenFirmware>(config);
    sim.attach(token);

    const std::string tokens = dir.path() + "/softhsm";
    mkdir(tokens.c_str(), 0700);
    testsupport::writeFile(
        dir.path() + "/softhsm2.conf",
        "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (dir.path() + "/softhsm2.conf").c_str(), 1);

    Side ours{"TovelinHID_Pkcs11"}, peer{"SoftHSM2"};
    ours.f = load(HID_MODULE_SO);
    peer.f = load(SOFTHSM2_SO);
    prepare(ours);
    prepare(peer);

    std::printf("median per command over %d runs (us); ratio = ours / peer\n", iterations);
    for (const auto& row : std::vector<std::pair<const char*, void (*)(Side&)>>{
             {"C_SignInit+C_Sign RSA-2048", sign}, {"C_EncryptInit+C_Encrypt AES-CBC 4 KiB", encrypt}}) {
      // A plain variable: lambdas of C++17 cannot capture a structured binding.
      const char* what = row.first;
      void (*op)(Side&) = row.second;
      op(ours);
      op(peer);
      const double a = median_us(iterations, [&] { op(ours); });
      const double b = median_us(iterations, [&] { op(peer); });
      std::printf("%-40s %10.1f vs %10.1f  ratio %.2f\n", what, a, b, a / b);
    }
    ours.f->C_Finalize(nullptr);
    peer.f->C_Finalize(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_hid_module: %s\n", e.what());
    return 1;
  }
  return 0;
}
