// The virtual reader service: binds each connected token (by its serial number) to one of the four
// virtual readers, tells the reader when its card comes and goes, publishes the binding in the SlotMap,
// and starts the certificate copy of each newly bound token.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/devicemanager.h"
#include "plat/dynload.h"
#include "plat/process.h"
#include "slot_map.h"

namespace rdrsvc {

constexpr const char* kServiceName = "Tovelin VCR Service";
constexpr const char* kTokenModuleFile = "tovelin11.so";
constexpr size_t kReaderCount = 4;
constexpr size_t kMaxDevicePath = 255;
// Name of a certificate thread, as process listings show it.
constexpr const char* kCertThreadName = "vcr-certs";

struct ReaderRecord {
  std::string devicePath;
  std::array<uint8_t, kSerialSize> tokenSerial{};
  uint8_t bound = 0;
  uint8_t unit = kUnknownUnit;
};

struct ServiceSettings {
  std::string modulePath;  // the token module
  // Executable of the system's certificate propagation service: while a process runs it, the service
  // leaves the certificate copy to it.
  std::string certPropServiceImage = "/usr/lib/velmorin/CertPropSvc";
  std::string logindFolder = plat::kLogindFolder;  // where the console user is found
  int moduleRetryMs = 1000;
  int scanRetryMs = 1000;
  int waitRetryMs = 500;
  // Told of each thing the service did, one line each: "started", "token SERIAL bound to reader N",
  // "token removed from reader N", and for each certificate of a bound token whether it was copied or
  // skipped and why (from the token's certificate thread). Unset: nobody is told.
  std::function<void(const std::string&)> onAction;
};

// Event-log source and records of the service's start-up failures.
constexpr const char* kEventSource = "Tovelin VCR Service";
constexpr uint32_t kEventSlotMapRefused = 0xC0000101;
constexpr uint32_t kEventTokenModuleMissing = 0xC0000102;
constexpr uint32_t kEventSlotMapReplaced = 0x80000103;
constexpr uint32_t kEventAlreadyRunning = 0xC0000104;
// Exit code of a service that stopped because its slot map belongs to another user.
constexpr unsigned kErrorAccessDenied = 5;
// Exit code of a second start while the service runs (for this user).
constexpr int kExitAlreadyRunning = 3;
// The lock a running service holds for its life, among its user's named objects.
constexpr const char* kInstanceLockName = "Global\\Tovelin_VCR_Service";

// A start-up failure: one line that names the cause and the fix on standard error, and the same text as
// an event-log record of that type.
void startupMessage(uint16_t type, uint32_t eventId, const std::string& text);

// Results of the routines (0 is success).
enum CardIoctlResult : int { kIoctlNoPath = 1, kIoctlCannotOpen = 2, kIoctlFailed = 3, kIoctlBadFlag = 4 };
enum UnitResult : int { kUnitNoPath = 1, kUnitCannotOpen = 2, kUnitFailed = 4 };
enum LoadResult : int {
  kLoadNoLibrary = 1,
  kLoadNoFunctionList = 2,
  kLoadListFailed = 3,
  kLoadInitFailed = 4,
  kLoadNoSharedMemory = 5  // C_Initialize: CKR_HOST_MEMORY (the module's shared memory had no room)
};

class VcrService {
 public:
  VcrService(plat::kernel::DeviceManager& devices, ServiceSettings settings);
  ~VcrService();
  VcrService(const VcrService&) = delete;
  VcrService& operator=(const VcrService&) = delete;

  // Loads the token module (retried until it loads or a stop is asked) and starts the worker. False when
  // a stop came first.
  bool start();
  // Ends the worker (waking it from its slot-event wait) and the certificate threads, then releases the
  // SlotMap: nothing writes the view after this.
  void stop();
  // Waits until the worker has ended by itself or through stop().
  bool waitWorkerEnded(int timeoutMs);
  bool workerEnded() const;
  // The service's exit code: 0, or the error that ended the worker.
  unsigned exitCode() const;
  // Certificate threads still running (a finished one has given back its thread).
  size_t certThreadsRunning() const;

  int loadTokenModule();
  int scanVirtualReaders();
  int sendCardIoctl(const std::string& path, int insert);
  int readReaderUnit(const std::string& path, uint8_t* unit);
  int findRemovedSlot(std::string* path, int* index);
  bool iscertPropSrvRunning();

  std::array<ReaderRecord, kReaderCount> records() const;
  std::vector<std::string> readerPaths() const;
  CK_FUNCTION_LIST* functions() const { return f_; }
  const ServiceSettings& settings() const { return settings_; }

 private:
  void worker();
  void runWorker();
  bool stopping() const { return stopping_.load(); }
  bool sleepUnlessStopping(int ms);
  void writeEntry(size_t i);
  void rewriteAllEntries();
  void startCertThread(CK_SLOT_ID slot);
  void certThreadDone();
  void handleEvent(CK_SLOT_ID slot);
  bool tokenSerial(CK_SLOT_ID slot, std::array<uint8_t, kSerialSize>* serial);
  bool createSlotMap();
  void action(const std::string& line) const;
  void bound(const std::array<uint8_t, kSerialSize>& serial, uint8_t unit) const;

  plat::kernel::DeviceManager& devices_;
  ServiceSettings settings_;
  std::mutex startMutex_;  // the module binding and the worker's start against a stop
  plat::Library lib_;
  CK_FUNCTION_LIST* f_ = nullptr;

  // Written by the worker; the lock lets tests and the stop read a consistent copy.
  mutable std::mutex mutex_;
  std::array<ReaderRecord, kReaderCount> records_;
  std::vector<std::string> paths_;
  std::array<bool, kReaderCount> inserted_{};
  SlotMap slotMap_;

  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> exitCode_{0};
  bool moduleFailureTold_ = false;
  std::string loadError_;  // the loader's reason of the last failed load; guarded by startMutex_
  mutable std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool workerDone_ = false;
  std::thread worker_;
  // Certificate threads run detached, so that a finished one gives its stack and thread back at once;
  // the count lets a stop wait for those still running.
  mutable std::mutex certMutex_;
  std::condition_variable certCv_;
  size_t certRunning_ = 0;
};

}  // namespace rdrsvc
