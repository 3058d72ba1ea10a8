// The reader service in the test's process, over the reader driver's four readers and simulated tokens in
// a device folder of the test's own; stores, trace and named objects in the test's temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TovelinVCR.h"
#include "cert_propagation.h"
#include "plat/certstore.h"
#include "plat/devicemanager.h"
#include "plat/smclib.h"
#include "slot_map.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
#include "tovsim/simulator.h"
#include "trace_log.h"
#include "vcr_service.h"

namespace rdrsvc_test {

using namespace plat::kernel;

// A self-signed certificate and its public key parts.
struct TestCert {
  std::string der, modulus, exponent;
};
TestCert makeCert(const std::string& commonName);

// Waits until cond holds (polling; at most 10 s).
inline bool waitUntil(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

inline std::string serialOf(int n) {
  std::string s = "TV0000000000" + std::to_string(1000 + n);
  return s;
}

class ReaderServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string attach(int n, const std::string& label = "Tovelin");
  // Starts the service (binds the module and starts the worker).
  void startService();
  // Card state of a reader path, as the smart-card stack sees it.
  ULONG readerState(const std::string& path);
  bool cardPresent(const std::string& path) { return readerState(path) > plat::smclib::SCARD_ABSENT; }
  rdrsvc::SlotMapEntry entry(size_t i);
  std::string trace();
  // Runs fn on a session of the module in this process, logged in as the user; the module is finalised
  // again afterwards, so the service's own start is the first in the process.
  void onToken(const std::function<void(CK_FUNCTION_LIST*, CK_SESSION_HANDLE)>& fn);
  CK_OBJECT_HANDLE storeCert(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const TestCert& c,
                             const std::string& id, const std::string& label, bool withKey);
  std::string serialOfRecord(size_t i);
  // The lines the service said (its onAction) that begin with `start`.
  std::vector<std::string> said(const std::string& start);

  std::unique_ptr<testsupport::TempDir> dir_;
  std::string prefix_;
  rdrsvc::ServiceSettings settings_;
  DeviceManager dm_;
  std::unique_ptr<tovsim::Simulator> sim_;
  std::unique_ptr<rdrsvc::VcrService> svc_;
  std::mutex saidMutex_;
  std::vector<std::string> said_;
};

}  // namespace rdrsvc_test
