#include "core.h"

#include <plat/device.h>
#include <plat/hidsettings.h>
#include <plat/namedmutex.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "results.h"
#include "skapi/skapi.h"

namespace hidp11 {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckWindow = 4s;
constexpr auto kReconcilePause = 200ms;
constexpr auto kNoEventPause = 100ms;
constexpr auto kWaitPause = 300ms;
constexpr size_t kNameList = 1024;
constexpr char kSlotDescription[] = "Tovelin Token Slot";

// The module's own lock callbacks: one named mutex shared by this user's processes.
CK_RV own_create(CK_VOID_PTR_PTR out) {
  auto m = std::make_unique<plat::NamedMutex>();
  if (!m->open(kLibraryMutex)) return CKR_GENERAL_ERROR;
  *out = m.release();
  return CKR_OK;
}
CK_RV own_destroy(CK_VOID_PTR m) {
  auto* mutex = static_cast<plat::NamedMutex*>(m);
  mutex->close();
  delete mutex;
  return CKR_OK;
}
CK_RV own_lock(CK_VOID_PTR m) {
  return static_cast<plat::NamedMutex*>(m)->lock(-1) == plat::NamedMutex::Wait::Acquired ? CKR_OK
                                                                                         : CKR_GENERAL_ERROR;
}
CK_RV own_unlock(CK_VOID_PTR m) {
  return static_cast<plat::NamedMutex*>(m)->unlock() ? CKR_OK : CKR_GENERAL_ERROR;
}

// Writes `logged` to the module's log, and `said` on standard error for the host's user, once a
// process for each text.
void tell(const std::string& logged, const std::string& said) {
  static std::set<std::string> told;  // guarded by the core's initialisation lock
  module_log(logged);
  if (told.insert(said).second) std::fprintf(stderr, "TovelinHID_Pkcs11: %s\n", said.c_str());
}

// Without a token the host lists four empty slots: its user is told once a process, for each text, which
// folder was searched, what lies there, and when the built-in filter is what passes the devices over.
void tell_when_no_token() {
  static std::set<std::string> told;  // guarded by the library lock
  std::string said = plat::noTokenText();
  const std::string filter = skapi::gm_DeviceFilter();
  if (said.find(" none of them ") != std::string::npos && filter == kDefaultDeviceFilter)
    said += "; the built-in device filter \"" + filter +
            "\" finds CD-ROM tokens only: set device_filter in " + plat::hidTokenSettingsFile() +
            " to find HID tokens";
  if (!told.insert(said).second) return;
  module_log(said);
  std::fprintf(stderr, "TovelinHID_Pkcs11: %s\n", said.c_str());
}

std::string device_filter_setting() {
  plat::HidTokenSettings settings;
  std::string error;
  if (!plat::loadHidTokenSettings(settings, error)) {
    // Without its filter the module finds no token: the host's user is told why.
    tell("the HID settings are not used: " + error,
         "the settings are not used, so no token is found: " + error);
    return kDefaultDeviceFilter;
  }
  if (!settings.note.empty()) tell(settings.note, settings.note);
  return settings.deviceFilter.empty() ? kDefaultDeviceFilter : settings.deviceFilter;
}

}  // namespace

// Never destroyed, and the module is never unloaded (linked with "nodelete"): a host that exits or
// unloads without finalising may still have a thread inside C_WaitForSlotEvent, and the event thread
// may still wait for devices; both must find the core, its locks and its code where they were.
Pkcs11Core& Pkcs11Core::get() {
  static Pkcs11Core* core = new Pkcs11Core;
  return *core;
}

Pkcs11Core::~Pkcs11Core() = default;

void Pkcs11Core::stop_event_thread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(thread_mutex_);
    stop_ = true;
    ++generation_;
    skapi::gm_CancelWaitForDevEvent();
    thread = std::move(thread_);
  }
  {
    // Taken once, so that a waiter between its check and its wait does not miss the notification.
    std::lock_guard<std::mutex> g(wake_mutex_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
  skapi::gm_ResetDevEventCancel();
}

Pkcs11Core::lock::lock(Pkcs11Core& core) : core_(core), life_(core.lifetime_), object_(core.lock_object_) {
  // A library lock that cannot be had fails the call: the module never runs unserialised.
  if (object_ && core_.lock_ && core_.lock_(object_) != CKR_OK) {
    held_ = false;
    return;
  }
  core_.core_mutex_.lock();
  inner_.emplace();
}

Pkcs11Core::lock::~lock() {
  if (!held_) return;
  inner_.reset();  // the inner locks go first, in the lock order's reverse
  core_.core_mutex_.unlock();
  if (object_ && core_.unlock_) core_.unlock_(object_);
}

CK_RV Pkcs11Core::lock_failed() {
  module_log("the library lock could not be had: the call is refused");
  return CKR_FUNCTION_FAILED;
}

CK_RV Pkcs11Core::initialize(CK_C_INITIALIZE_ARGS_PTR args) {
  std::lock_guard<std::mutex> serial(init_mutex_);
  if (initialised_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  CK_CREATEMUTEX create = own_create;
  CK_DESTROYMUTEX destroy = own_destroy;
  CK_LOCKMUTEX lock = own_lock;
  CK_UNLOCKMUTEX unlock = own_unlock;
  if (args) {
    if (args->pReserved) return CKR_ARGUMENTS_BAD;
    const int given = !!args->CreateMutex + !!args->DestroyMutex + !!args->LockMutex + !!args->UnlockMutex;
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    if (given == 4) {
      create = args->CreateMutex;
      destroy = args->DestroyMutex;
      lock = args->LockMutex;
      unlock = args->UnlockMutex;
    }
  }
  void* object = nullptr;
  // Without its lock the module would run unserialised across processes: refuse instead.
  if (create(&object) != CKR_OK || !object) {
    module_log(create == own_create ? std::string("C_Initialize: the library lock ") + kLibraryMutex + " (" +
                                          plat::NamedMutex::filePath(kLibraryMutex) + ") cannot be opened"
                                    : "C_Initialize: the host's CreateMutex made no lock");
    return CKR_CANT_LOCK;
  }
  skapi::gm_SetDeviceFilter(device_filter_setting().c_str(), kLabelFilter);
  {
    // The smart-key API's mutex too: one that cannot be had now fails every call that reaches a token.
    skapi::api_scope api;
    if (!api) {
      module_log("C_Initialize: the smart-key API's mutex cannot be had");
      destroy(object);
      return CKR_FUNCTION_FAILED;
    }
  }
  {
    std::unique_lock<std::shared_mutex> life(lifetime_);
    create_ = create, destroy_ = destroy, lock_ = lock, unlock_ = unlock;
    lock_object_ = object;
  }
  for (auto& c : changed_) c = -1;
  stop_ = false;
  pid_ = ::getpid();
  // After the named objects' own exit handler (the locks above made it), so that this one runs first,
  // while the locks it takes are still there.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(finalize_at_exit); });
  initialised_ = true;
  return CKR_OK;
}

void Pkcs11Core::finalize_at_exit() {
  Pkcs11Core& core = get();
  // A forked child ends no login of its parent's. Finalising ends the process's logins (the last one
  // clears the token) and stops the event thread before the named objects go with the process.
  if (core.initialised_ && core.pid_ == ::getpid()) core.finalize();
}

CK_RV Pkcs11Core::finalize() {
  std::lock_guard<std::mutex> serial(init_mutex_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  initialised_ = false;
  // The thread first: it takes the library lock, so it is joined before the teardown takes it.
  stop_event_thread();

  std::unique_lock<std::shared_mutex> life(lifetime_);
  if (lock_object_ && lock_) lock_(lock_object_);
  {
    std::lock_guard<std::recursive_mutex> g(core_mutex_);
    drop_all_tokens();
    sessions_.clear();
    checked_ = false;
  }
  if (lock_object_ && unlock_) unlock_(lock_object_);
  // The lock goes last, once nothing can take it.
  if (lock_object_ && destroy_) destroy_(lock_object_);
  lock_object_ = nullptr;
  return CKR_OK;
}

// ---- tokens and slots ----

pkcs11_token* Pkcs11Core::token(CK_SLOT_ID slot) {
  for (auto& t : tokens_)
    if (t->slot() == slot) return t.get();
  return nullptr;
}

bool Pkcs11Core::listed_names(std::vector<std::string>& names) {
  std::vector<char> list(kNameList);
  uint32_t n = static_cast<uint32_t>(list.size());
  if (skapi::gm_EnumDev(1, list.data(), &n) != skapi::SAR_OK) return false;
  names.clear();
  for (size_t i = 0; i < n && list[i];) {
    std::string name(list.data() + i, strnlen(list.data() + i, n - i));
    i += name.size() + 1;
    names.push_back(std::move(name));
  }
  return true;
}

pkcs11_token* Pkcs11Core::find_or_create(const std::string& name) {
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
    if ((*it)->device_name() != name) continue;
    if ((*it)->answers()) return it->get();
    drop_token(it);
    break;
  }
  auto t = std::make_unique<pkcs11_token>(name);
  if (t->connect() != CKR_OK) return nullptr;
  // This process has not seen the token before: what a process that died logged in left verified on
  // it goes now, before anyone may reach it through this process.
  t->clear_unheld_state();
  CK_SLOT_ID slot = 0;
  while (token(slot)) ++slot;
  t->set_slot(slot);
  tokens_.push_back(std::move(t));
  return tokens_.back().get();
}

Pkcs11Core::token_list::iterator Pkcs11Core::drop_token(token_list::iterator it, bool device_gone) {
  // A token plugged back is another power-up: another process may be logged in to it by now.
  if (device_gone) (*it)->forget_login();
  close_all_sessions((*it)->slot());
  return tokens_.erase(it);  // the token's destructor disconnects it
}

void Pkcs11Core::drop_all_tokens() {
  for (auto it = tokens_.begin(); it != tokens_.end();) it = drop_token(it, false);
}

void Pkcs11Core::rescan() {
  std::vector<std::string> names;
  if (!listed_names(names)) return;
  // Every record whose device is no longer listed goes, not only the first one.
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (std::find(names.begin(), names.end(), (*it)->device_name()) == names.end())
      it = drop_token(it);
    else
      ++it;
  }
  for (const auto& name : names) find_or_create(name);
  check_time_ = std::chrono::steady_clock::now();
  if (!tokens_.empty())
    start_event_thread();
  else
    tell_when_no_token();
}

CK_ULONG Pkcs11Core::present_tokens() {
  const auto now = std::chrono::steady_clock::now();
  if (!checked_) {
    checked_ = true;
    check_time_ = now;
  }
  const CK_ULONG n = tokens_.size();
  if (n > 0 && now - check_time_ < kCheckWindow) return n;
  if (n > 0) {
    CK_ULONG answering = 0;
    for (auto& t : tokens_) answering += t->answers();
    check_time_ = now;
    if (answering == n) return n;
  }
  rescan();
  return tokens_.size();
}

CK_RV Pkcs11Core::slot_list(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  present_tokens();
  std::vector<CK_SLOT_ID> ids;
  if (present) {
    for (auto& t : tokens_) ids.push_back(t->slot());
  } else {
    // Each slot once: the four slots and any token beyond them, ascending.
    std::set<CK_SLOT_ID> all;
    for (CK_SLOT_ID i = 0; i < kSlotCount; ++i) all.insert(i);
    for (auto& t : tokens_) all.insert(t->slot());
    ids.assign(all.begin(), all.end());
  }
  const CK_ULONG c = ids.size();
  if (!list) {
    *count = c;
    return CKR_OK;
  }
  if (*count < c) {
    *count = c;
    return CKR_BUFFER_TOO_SMALL;
  }
  *count = c;
  std::copy(ids.begin(), ids.end(), list);
  return CKR_OK;
}

void Pkcs11Core::slot_info(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  *info = CK_SLOT_INFO{};
  pad_field(info->slotDescription, sizeof info->slotDescription, kSlotDescription, strlen(kSlotDescription));
  pad_field(info->manufacturerID, sizeof info->manufacturerID, kManufacturer, strlen(kManufacturer));
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  if (token(slot)) info->flags |= CKF_TOKEN_PRESENT;
  info->hardwareVersion = {6, 1};
  info->firmwareVersion = {6, 1};
}

void Pkcs11Core::record_changed(CK_SLOT_ID slot) {
  const long id = static_cast<long>(slot);
  for (auto& c : changed_) {
    long v = c.load();
    if (v == id) return;
    if (v == -1) {
      long expected = -1;
      if (c.compare_exchange_strong(expected, id) || expected == id) return;
    }
  }
}

bool Pkcs11Core::take_changed(CK_SLOT_ID* slot) {
  for (auto& c : changed_) {
    long v = c.load();
    if (v == -1) continue;
    if (c.compare_exchange_strong(v, -1)) {
      *slot = static_cast<CK_SLOT_ID>(v);
      return true;
    }
  }
  return false;
}

Pkcs11Core::reconcile_result Pkcs11Core::reconcile() {
  std::vector<std::string> names;
  if (!listed_names(names)) return NOTHING;
  bool added = false, removed = false;
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    // A token unplugged and plugged back is listed again, but answers no more where it was
    // connected: it goes with its sessions, and comes back below as a new token.
    if (std::find(names.begin(), names.end(), (*it)->device_name()) != names.end() && (*it)->answers()) {
      ++it;
      continue;
    }
    record_changed((*it)->slot());
    it = drop_token(it);
    removed = true;
  }
  for (const auto& name : names) {
    bool known = false;
    for (auto& t : tokens_) known = known || t->device_name() == name;
    if (known) continue;
    pkcs11_token* t = find_or_create(name);
    if (!t) continue;
    t->refresh_info();
    record_changed(t->slot());
    added = true;
  }
  return added ? ADDED : removed ? REMOVED : NOTHING;
}

void Pkcs11Core::start_event_thread() {
  std::lock_guard<std::mutex> g(thread_mutex_);
  if (!initialised_ || stop_ || thread_running_) return;
  if (thread_.joinable()) thread_.join();  // a thread that ended on an error
  skapi::gm_ResetDevEventCancel();
  thread_running_ = true;
  thread_ = std::thread([this] { event_thread(); });
}

void Pkcs11Core::event_thread() {
  std::vector<char> names(kNameList);
  while (!stop_) {
    uint32_t n = static_cast<uint32_t>(names.size()), event = 0;
    if (skapi::gm_WaitForDevEvent(names.data(), &n, &event) != skapi::SAR_OK) break;
    if (event != 1 && event != 2) break;
    if (stop_) break;
    bool changed = false;
    {
      lock held(*this);
      if (!held.held()) continue;  // logged by the next call that meets it; the next event tries again
      std::this_thread::sleep_for(kReconcilePause);
      changed = reconcile() != NOTHING;
    }
    if (changed) {
      std::lock_guard<std::mutex> g(wake_mutex_);
      wake_.notify_all();
    }
  }
  thread_running_ = false;
}

CK_RV Pkcs11Core::wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot) {
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (flags != 0 && flags != CKF_DONT_BLOCK) return CKR_ARGUMENTS_BAD;
  if (!slot) return CKR_ARGUMENTS_BAD;
  const unsigned generation = generation_;
  start_event_thread();
  // CKR_OK with a slot, CKR_NO_EVENT, or the lock's failure.
  auto take = [&] {
    lock held(*this);
    if (!held.held()) return lock_failed();
    return take_changed(slot) ? CKR_OK : CKR_NO_EVENT;
  };
  if (flags & CKF_DONT_BLOCK) {
    if (CK_RV rv = take(); rv != CKR_NO_EVENT) return rv;
    std::this_thread::sleep_for(kNoEventPause);
    return CKR_NO_EVENT;
  }
  for (;;) {
    if (stop_ || generation_ != generation) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (CK_RV rv = take(); rv != CKR_NO_EVENT) return rv;
    std::unique_lock<std::mutex> w(wake_mutex_);
    wake_.wait_for(w, kWaitPause, [&] { return stop_ || generation_ != generation; });
  }
}

// ---- sessions ----

CK_STATE Pkcs11Core::state_for(const pkcs11_token& t, bool rw) const {
  switch (t.login()) {
    case LOGIN_SO:
      return CKS_RW_SO_FUNCTIONS;
    case LOGIN_USER:
      return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  }
  return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

CK_RV Pkcs11Core::open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                               CK_SESSION_HANDLE_PTR out) {
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (!out) return CKR_ARGUMENTS_BAD;
  pkcs11_token* t = token(slot);
  if (!t) return CKR_SLOT_ID_INVALID;
  const bool rw = flags & CKF_RW_SESSION;
  if (!rw && t->login() == LOGIN_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  pkcs11_session s;
  s.handle = next_session_++;
  s.slot = slot;
  s.application = app;
  s.notify = notify;
  s.flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
  s.state = state_for(*t, rw);
  const CK_SESSION_HANDLE handle = s.handle;
  sessions_.push_back(std::move(s));
  ++t->info().ulSessionCount;
  if (rw) ++t->info().ulRwSessionCount;
  *out = handle;
  return CKR_OK;
}

pkcs11_session* Pkcs11Core::session(CK_SESSION_HANDLE h) {
  for (auto& s : sessions_)
    if (s.handle == h) return &s;
  return nullptr;
}

CK_RV Pkcs11Core::find(CK_SESSION_HANDLE h, pkcs11_session** s, pkcs11_token** t) {
  *s = session(h);
  if (!*s) return CKR_SESSION_HANDLE_INVALID;
  *t = token((*s)->slot);
  return *t ? CKR_OK : CKR_DEVICE_REMOVED;
}

CK_RV Pkcs11Core::close_session(CK_SESSION_HANDLE h) {
  pkcs11_session* s = session(h);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pkcs11_token* t = token(s->slot)) {
    CK_TOKEN_INFO& info = t->info();
    if (s->rw() && info.ulRwSessionCount > 0) --info.ulRwSessionCount;
    if (info.ulSessionCount > 0) --info.ulSessionCount;
    if (info.ulSessionCount == 0 && t->login() != LOGIN_NOBODY) t->logout();
    t->objects().drop_session_objects(h);
  }
  sessions_.remove_if([h](const pkcs11_session& x) { return x.handle == h; });
  return CKR_OK;
}

void Pkcs11Core::close_all_sessions(CK_SLOT_ID slot) {
  std::vector<CK_SESSION_HANDLE> handles;
  for (auto& s : sessions_)
    if (s.slot == slot) handles.push_back(s.handle);
  for (CK_SESSION_HANDLE h : handles) close_session(h);
  if (pkcs11_token* t = token(slot)) t->logout();
}

CK_ULONG Pkcs11Core::sessions_on(CK_SLOT_ID slot) const {
  CK_ULONG n = 0;
  for (auto& s : sessions_) n += s.slot == slot;
  return n;
}

void Pkcs11Core::update_states(pkcs11_token& t) {
  for (auto& s : sessions_) {
    if (s.slot != t.slot()) continue;
    if (!s.rw() && t.login() == LOGIN_SO) continue;
    s.state = state_for(t, s.rw());
  }
}

}  // namespace hidp11
