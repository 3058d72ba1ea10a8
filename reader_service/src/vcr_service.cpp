/*
 * Pairs tokens with virtual smart-card readers, puts a card into each paired reader and publishes
 * the pairs in the slot map. start() retries until the token module is loaded, then launches the
 * worker, which makes the map, waits for all readers, binds the tokens already present and then
 * handles slot events one by one. Certificates are copied on detached threads that are counted, so
 * that stop() can wait for them. mutex_ guards the records, paths and map, startMutex_ the module
 * and the launch, stopMutex_ the stop and end flags, and certMutex_ the thread count. Stopping has
 * a fixed order: flag, module finalisation, worker, certificate threads, map.
 */
#include "vcr_service.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TovelinVCR.h"
#include "cert_propagation.h"
#include "plat/eventlog.h"
#include "plat/settings.h"
#include "plat/smclib.h"
#include "trace_log.h"

namespace rdrsvc {
namespace {

using namespace plat::kernel;

constexpr CK_RV kAlreadyInitialized = CKR_CRYPTOKI_ALREADY_INITIALIZED;
constexpr CK_RV kFunctionNotSupported = CKR_FUNCTION_NOT_SUPPORTED;
// Size of the arrays that receive slot lists. With more tokens than this C_GetSlotList returns
// CKR_BUFFER_TOO_SMALL instead of a shortened list.
constexpr CK_ULONG kMaxSlots = 64;

// The module hands each caller a function list block of its own; with the module bound for the rest of
// the process, so are the blocks it gave.
void keepFunctionList(CK_FUNCTION_LIST* f) {
  static std::mutex m;
  static auto* kept = new std::vector<CK_FUNCTION_LIST*>;  // never destroyed, as the module is never unloaded
  std::lock_guard<std::mutex> lock(m);
  kept->push_back(f);
}

// What a debugger would show: one line on the standard error.
void debugOutput(const std::string& text) { fprintf(stderr, "%s\n", text.c_str()); }

void startupFailure(uint32_t eventId, const std::string& text) {
  startupMessage(plat::kEventError, eventId, text);
}

std::string moduleFailureText(int rc, const std::string& path, const std::string& loaderError) {
  switch (rc) {
    case kLoadNoLibrary:
      return "the token module " + path + " cannot be loaded (" + loaderError +
             "); install tovelin11.so beside Tovelin_VCR_Service (retrying every second)";
    case kLoadNoFunctionList:
    case kLoadListFailed:
      return path +
             " is no working token module (no function list); reinstall tovelin11.so (retrying every "
             "second)";
    case kLoadNoSharedMemory:
      return "the token module " + path +
             " does not start: /dev/shm has no room for its shared memory; give the service room in /dev/shm "
             "(retrying every second)";
    default:
      return "the token module " + path +
             " does not start; check its configuration tovelin11.cfg beside it (retrying every second)";
  }
}

// A token serial for people: its printable characters, without the padding blanks.
std::string serialText(const std::array<uint8_t, kSerialSize>& serial) {
  std::string out;
  for (uint8_t c : serial) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  // For a serial of blanks only, find_last_not_of gives npos, and adding 1 wraps to 0, so the
  // result is empty. "AB" followed by 14 blanks gives "AB".
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

}  // namespace

void startupMessage(uint16_t type, uint32_t eventId, const std::string& text) {
  fprintf(stderr, "Tovelin_VCR_Service: %s\n", text.c_str());
  fflush(stderr);
  // The length passed includes the terminating zero.
  plat::reportEvent(kEventSource, type, 0, eventId, text.c_str(), text.size() + 1);
}

VcrService::VcrService(DeviceManager& devices, ServiceSettings settings)
    : devices_(devices), settings_(std::move(settings)) {}

// stop() can run a second time after an explicit call: the worker is no longer joinable by then,
// and the result of a repeated C_Finalize is ignored.
VcrService::~VcrService() { stop(); }

// Returns 0 or a kLoad code, and can be called again after a failure. f_ is set last, so a
// non-null f_ means an initialised module. When only C_Initialize fails the library stays open,
// and the next call goes on from the symbol lookup.
int VcrService::loadTokenModule() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (f_) return 0;
  if (!lib_.isOpen() && !lib_.open(settings_.modulePath)) {
    loadError_ = lib_.error();
    return kLoadNoLibrary;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(lib_.symbol("C_GetFunctionList"));
  if (!getList) {
    // Closing makes the next try open the file again, so a module replaced in the meantime is
    // picked up.
    lib_.close();
    return kLoadNoFunctionList;
  }
  CK_FUNCTION_LIST* f = nullptr;
  if (getList(&f) != CKR_OK || !f) {
    lib_.close();
    return kLoadListFailed;
  }
  const CK_RV rv = f->C_Initialize(nullptr);
  // Kept apart from other failures because moduleFailureText gives different advice for it.
  if (rv == CKR_HOST_MEMORY) return kLoadNoSharedMemory;
  if (rv != CKR_OK) return kLoadInitFailed;
  // Bound for the rest of the process: the module's state must outlive every thread that used it.
  lib_.release();
  keepFunctionList(f);
  f_ = f;
  return 0;
}

// True when the whole time passed, false when a stop cut it short. The predicate keeps a stray
// wake-up from ending the pause early.
bool VcrService::sleepUnlessStopping(int ms) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping(); });
  return !stopping();
}

// Blocks for as long as the module cannot be loaded. True means that the worker was launched;
// false means that a stop came first.
bool VcrService::start() {
  for (;;) {
    int rc = loadTokenModule();
    if (rc == 0) break;
    // Told once; the service keeps trying while it runs.
    if (!moduleFailureTold_) {
      moduleFailureTold_ = true;
      std::string loaderError;
      {
        // loadTokenModule writes loadError_ under this lock, so it is copied under it too.
        std::lock_guard<std::mutex> lock(startMutex_);
        loaderError = loadError_;
      }
      startupFailure(kEventTokenModuleMissing, moduleFailureText(rc, settings_.modulePath, loaderError));
    }
    if (!sleepUnlessStopping(settings_.moduleRetryMs)) return false;
  }
  std::lock_guard<std::mutex> lock(startMutex_);
  // stop() sets its flag first and takes startMutex_ afterwards. Checking under that lock leaves
  // two outcomes: the worker is stored before stop() looks for it, or it is not launched at all.
  if (stopping()) return false;
  worker_ = std::thread([this] { worker(); });
  return true;
}

void VcrService::stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // The flag must be set before the module is finalised. The worker checks it as soon as its
    // wait returns, and would otherwise take the finalisation for an ordinary error and try again.
    stopping_ = true;
  }
  stopCv_.notify_all();
  {
    // Finalising the module wakes the worker from its slot-event wait.
    std::lock_guard<std::mutex> lock(startMutex_);
    // This has to come before the join: the worker waits without a time limit in
    // C_WaitForSlotEvent, and setting the flag does not wake it there.
    if (f_) f_->C_Finalize(nullptr);
  }
  if (worker_.joinable()) worker_.join();
  {
    // No new one starts once stopping; those running end with the module's finalisation.
    std::unique_lock<std::mutex> lock(certMutex_);
    // The certificate threads are detached and call certThreadDone on this object, so it must not
    // go away before the count is 0.
    certCv_.wait(lock, [&] { return certRunning_ == 0; });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  slotMap_.close();  // the map this service made goes with it; one another made in the meantime stays
}

unsigned VcrService::exitCode() const { return exitCode_.load(); }

size_t VcrService::certThreadsRunning() const {
  std::lock_guard<std::mutex> lock(certMutex_);
  return certRunning_;
}

void VcrService::action(const std::string& line) const {
  if (settings_.onAction) settings_.onAction(line);
}

void VcrService::bound(const std::array<uint8_t, kSerialSize>& serial, uint8_t unit) const {
  action("token " + serialText(serial) + " bound to reader " + std::to_string(unit));
}

bool VcrService::waitWorkerEnded(int timeoutMs) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  // stop() notifies the same condition variable, so the predicate tests workerDone_ itself. False
  // means that the time ran out first.
  return stopCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return workerDone_; });
}

bool VcrService::workerEnded() const {
  std::lock_guard<std::mutex> lock(stopMutex_);
  return workerDone_;
}

std::array<ReaderRecord, kReaderCount> VcrService::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<std::string> VcrService::readerPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_;
}

// Takes 1 to insert the card and 0 to remove it, and returns 0 or a kIoctl code. The device is
// opened for this one request, and the handle is released on return.
int VcrService::sendCardIoctl(const std::string& path, int insert) {
  if (path.empty()) return kIoctlNoPath;
  if (insert != 0 && insert != 1) return kIoctlBadFlag;
  std::unique_ptr<DeviceHandle> h;
  if (devices_.open(path, &h) != STATUS_SUCCESS || !h) return kIoctlCannotOpen;
  ULONG code = insert ? tovelin_vcr::VCR_IOCTL_INSERT_CARD : tovelin_vcr::VCR_IOCTL_REMOVE_CARD;
  return NT_SUCCESS(h->ioctl(code, {}, 0, nullptr)) ? 0 : kIoctlFailed;
}

int VcrService::readReaderUnit(const std::string& path, uint8_t* unit) {
  if (path.empty()) return kUnitNoPath;
  std::unique_ptr<DeviceHandle> h;
  if (devices_.open(path, &h) != STATUS_SUCCESS || !h) return kUnitCannotOpen;
  std::vector<UCHAR> in(4), out;
  ULONG attr = plat::smclib::SCARD_ATTR_DEVICE_UNIT;
  // The attribute number goes to the driver as four bytes, lowest first.
  for (int i = 0; i < 4; ++i) in[i] = static_cast<UCHAR>(attr >> (8 * i));
  // An empty answer counts as a failure because the unit is its first byte. On failure *unit keeps
  // its value, so callers set it to kUnknownUnit beforehand.
  if (!NT_SUCCESS(h->ioctl(plat::smclib::IOCTL_SMARTCARD_GET_ATTRIBUTE, in, 32, &out)) || out.empty())
    return kUnitFailed;
  *unit = out[0];
  return 0;
}

int VcrService::scanVirtualReaders() {
  std::vector<std::string> found;
  for (const auto& i : deviceInterfaces(tovelin_vcr::kReaderInterfaceClass, true)) {
    if (found.size() == kReaderCount) break;
    // Other drivers can offer the same interface class; the hardware ID keeps only the readers of
    // this one.
    if (devices_.hardwareIdOf(i.path) != tovelin_vcr::kHardwareId) continue;
    found.push_back(i.path.substr(0, kMaxDevicePath));
  }
  // The list is built before the lock is taken, so device queries do not hold up those who read
  // the records.
  std::lock_guard<std::mutex> lock(mutex_);
  paths_ = std::move(found);
  return 0;
}

bool VcrService::tokenSerial(CK_SLOT_ID slot, std::array<uint8_t, kSerialSize>* serial) {
  CK_TOKEN_INFO info;
  if (f_->C_GetTokenInfo(slot, &info) != CKR_OK) return false;
  // PKCS#11 pads the serial number with blanks and does not terminate it, so a fixed 16 bytes are
  // copied. On failure above, *serial is left untouched.
  memcpy(serial->data(), info.serialNumber, kSerialSize);
  return true;
}

// Finds a removal by comparison, since a token that has gone can no longer give its serial. With
// readers 0 and 1 bound to tokens A and B and only A still present, *index becomes 1. A return of
// 0 with *index at -1 means that every bound token is still there; 1 means that the slots could
// not be listed.
int VcrService::findRemovedSlot(std::string* path, int* index) {
  *index = -1;
  CK_SLOT_ID slots[kMaxSlots];
  CK_ULONG count = kMaxSlots;
  CK_RV rv = f_->C_GetSlotList(CK_TRUE, slots, &count);
  if (rv != CKR_OK) {
    traceLog("findRemovedSlot", "Getting slot list failed with %lx", rv);
    return 1;
  }
  std::vector<std::array<uint8_t, kSerialSize>> present;
  for (CK_ULONG i = 0; i < count && i < kMaxSlots; ++i) {
    std::array<uint8_t, kSerialSize> serial{};
    tokenSerial(slots[i], &serial);
    present.push_back(serial);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t r = 0; r < kReaderCount; ++r) {
    if (!records_[r].bound) continue;
    bool there = false;
    for (const auto& s : present) there = there || s == records_[r].tokenSerial;
    if (!there) {
      *path = records_[r].devicePath;
      *index = static_cast<int>(r);
      return 0;
    }
  }
  return 0;
}

bool VcrService::iscertPropSrvRunning() {
  if (!plat::findProcessesByImage(settings_.certPropServiceImage).empty()) {
    traceLog("iscertPropSrvRunning", "cert prop is running");
    return true;
  }
  traceLog("iscertPropSrvRunning", "cert prop is not running state :%x ", 1u);
  return false;
}

// The caller must hold mutex_, as for rewriteAllEntries: the record and its map entry have to
// change together.
void VcrService::writeEntry(size_t i) {
  SlotMapEntry e;
  e.unit = records_[i].unit;
  e.serial = records_[i].tokenSerial;
  slotMap_.write(i, e);
}

void VcrService::rewriteAllEntries() {
  for (size_t i = 0; i < kReaderCount; ++i) writeEntry(i);
}

void VcrService::startCertThread(CK_SLOT_ID slot) {
  // While the process named in the settings runs, no certificates are copied from here.
  if (iscertPropSrvRunning()) return;
  std::lock_guard<std::mutex> lock(certMutex_);
  // stop() sets its flag before it waits under certMutex_, so a thread is either counted before
  // that wait or not started.
  if (stopping()) return;
  try {
    // The thread takes copies of all it works with, and touches this service only in
    // certThreadDone.
    std::thread([this, slot, f = f_, folder = settings_.logindFolder, tell = settings_.onAction]() mutable {
      pthread_setname_np(pthread_self(), kCertThreadName);
      {
        CertPropagation prop{f, std::move(folder), std::move(tell)};
        prop.tokenCertThread(slot);
      }
      certThreadDone();  // the last use of this service
    }).detach();
    // Counting after the launch is sound because certMutex_ is still held: even a thread that ends
    // at once waits in certThreadDone until it has been counted. A launch that throws is not
    // counted, and the token stays bound.
    ++certRunning_;
  } catch (const std::system_error&) {
    traceLog("Workerth", "Cant create thread");
  }
}

void VcrService::certThreadDone() {
  std::lock_guard<std::mutex> lock(certMutex_);
  --certRunning_;
  // Notified with the lock held. Once it is released, stop() may return and the service be
  // destroyed, so certCv_ must not be touched after that.
  certCv_.notify_all();
}

bool VcrService::createSlotMap() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string path = "/dev/shm" + plat::objectName(kSlotMapName);
  // This value means that no other user's map was replaced; create() is given the variable to fill
  // in.
  uid_t planter = static_cast<uid_t>(-1);
  if (slotMap_.create(&planter)) {
    // Run as root, the service takes the name back from a map another user made: readers trust only
    // root's or their own.
    if (planter != static_cast<uid_t>(-1))
      startupMessage(plat::kEventWarning, kEventSlotMapReplaced,
                     "the slot map " + path + " was made by another user (uid " + std::to_string(planter) +
                         "); removed it and made this service's own");
    return true;
  }
  // The cause, named for a person, stands in for the debug line "Error creating map".
  const int error = errno;
  if (error == EACCES || error == EEXIST) {
    struct stat st {};
    // The owner is added only when stat succeeds; otherwise the message goes without it.
    std::string owner = stat(path.c_str(), &st) == 0 ? " (uid " + std::to_string(st.st_uid) + ")" : "";
    startupFailure(kEventSlotMapRefused, "the slot map " + path + " belongs to another user" + owner +
                                             "; remove it, as only this service may make it, and start the "
                                             "service again");
    exitCode_ = kErrorAccessDenied;
  } else {
    startupFailure(kEventSlotMapRefused, "the slot map " + path + " cannot be made (" + strerror(error) +
                                             "); give the service room in /dev/shm and start it again");
    exitCode_ = static_cast<unsigned>(error);
  }
  return false;
}

// Wraps runWorker so that workerDone_ is set whichever of its returns is taken; waitWorkerEnded
// depends on that.
void VcrService::worker() {
  runWorker();
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    workerDone_ = true;
  }
  stopCv_.notify_all();
}

void VcrService::runWorker() {
  if (!createSlotMap()) return;
  for (;;) {
    if (scanVirtualReaders() != 0) {
      debugOutput("Error scanning VCRs");
      return;
    }
    // Nothing is bound until all the readers are there, because tokens and readers are paired by
    // position below.
    if (readerPaths().size() == kReaderCount) break;
    if (!sleepUnlessStopping(settings_.scanRetryMs)) return;
  }
  std::vector<std::string> paths = readerPaths();
  action("started");

  inserted_.fill(false);
  CK_SLOT_ID slots[kMaxSlots];
  CK_ULONG count = kMaxSlots;
  CK_RV rv = f_->C_GetSlotList(CK_TRUE, slots, &count);
  if (rv != CKR_OK) {
    traceLog("Workerth", "Cant get token slot list due to %lx", rv);
    return;
  }
  // The module searched the device folder: naming it tells a mistyped or missing folder from no token.
  if (count == 0) debugOutput("No token (searched the device folder " + plat::deviceDir() + ")");

  // Token i goes to reader i. With two tokens, readers 0 and 1 are filled and the loop after this
  // one sends a removal to 2 and 3. Tokens beyond the number of readers are not bound here.
  for (CK_ULONG i = 0; i < count && i < paths.size(); ++i) {
    std::array<uint8_t, kSerialSize> serial{};
    if (!tokenSerial(slots[i], &serial)) continue;
    uint8_t unit = kUnknownUnit;
    int r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_[i].devicePath = paths[i];
      records_[i].tokenSerial = serial;
      records_[i].bound = 1;
    }
    if ((r = readReaderUnit(paths[i], &unit)) != 0) {
      debugOutput(std::to_string(r) + " err g");
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_[i].unit = unit;
      inserted_[i] = true;
      // The map entry is written before the card is inserted, so whoever reacts to the new card
      // already finds its token in the map.
      writeEntry(i);
    }
    if ((r = sendCardIoctl(paths[i], 1)) != 0) debugOutput(std::to_string(r) + " error");
    bound(serial, unit);
    startCertThread(slots[i]);
  }
  for (size_t i = 0; i < paths.size(); ++i)
    if (!inserted_[i]) sendCardIoctl(paths[i], 0);

  while (!stopping()) {
    CK_SLOT_ID slot = 0;
    rv = f_->C_WaitForSlotEvent(0, &slot, nullptr);
    // Tested before rv, because the finalisation in stop() also ends the wait with an error, which
    // must not lead to another try.
    if (stopping()) return;
    if (rv != CKR_OK) {
      if (rv == kAlreadyInitialized) rv = f_->C_Initialize(nullptr);
      // Trying again cannot help when the module has no slot events, so the worker ends.
      if (rv == kFunctionNotSupported) return;
      // The pause keeps a lasting error from turning this loop into a busy one.
      if (!sleepUnlessStopping(settings_.waitRetryMs)) return;
      continue;
    }
    handleEvent(slot);
    sleepUnlessStopping(1);
  }
}

// The event names a slot but not what happened there. A readable serial is taken as an arrival, an
// unreadable one as a possible removal.
void VcrService::handleEvent(CK_SLOT_ID slot) {
  std::array<uint8_t, kSerialSize> serial{};
  int r;
  if (!tokenSerial(slot, &serial)) {
    std::string path;
    int index = -1;
    r = findRemovedSlot(&path, &index);
    if (r != 0 || index < 0) {
      traceLog("Service Thread", "rmSlot: %d rv: %x", index, r);
      return;
    }
    uint8_t unit = kUnknownUnit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ReaderRecord& rec = records_[index];
      // Saved before the record is reset, for the message at the end.
      unit = rec.unit;
      rec.bound = 0;
      rec.tokenSerial.fill(0);
      rec.unit = kUnknownUnit;
      // Overwrites up to 16 leading characters with zeros and keeps the length, so a path of 40
      // characters still has 40 but no longer names the device.
      rec.devicePath.replace(0, std::min<size_t>(16, rec.devicePath.size()),
                             std::min<size_t>(16, rec.devicePath.size()), '\0');
      rewriteAllEntries();
    }
    // The path was copied out before the record's was cleared.
    if ((r = sendCardIoctl(path, 0)) != 0) debugOutput(std::to_string(r) + " error");
    action("token removed from reader " + std::to_string(unit));
    return;
  }

  // kReaderCount stands for no free reader found.
  size_t free = kReaderCount;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A token that already has a reader is left alone, so a repeated event does not give it a
    // second one.
    for (size_t i = 0; i < kReaderCount; ++i)
      if (records_[i].bound && records_[i].tokenSerial == serial) return;
    for (size_t i = 0; i < kReaderCount && free == kReaderCount; ++i)
      if (!records_[i].bound) free = i;
    // Covers both a full house, where free is still 4, and a free record for which no reader path
    // is known.
    if (free >= paths_.size()) return;
  }
  // readerPaths() locks mutex_ itself, so it must be called after the block above has released it.
  std::string path = readerPaths()[free];
  uint8_t unit = kUnknownUnit;
  if ((r = readReaderUnit(path, &unit)) != 0) {
    debugOutput(std::to_string(r) + " err g");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ReaderRecord& rec = records_[free];
    rec.bound = 1;
    rec.tokenSerial = serial;
    rec.devicePath = path;
    // An answer of kUnknownUnit does not overwrite the unit in the record; the next line takes
    // back whichever value stands, for the message.
    if (unit != kUnknownUnit) rec.unit = unit;
    unit = rec.unit;
    inserted_[free] = true;
    // As at start-up, the map is updated before the card appears in the reader.
    rewriteAllEntries();
  }
  if ((r = sendCardIoctl(path, 1)) != 0) debugOutput(std::to_string(r) + " error");
  bound(serial, unit);
  startCertThread(slot);
}

}  // namespace rdrsvc
