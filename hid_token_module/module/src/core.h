// The module's state: the library lock with its callbacks, the present tokens with their slots, the
// sessions, the changed-slot table and the device-event thread that keeps the tokens in step with the
// devices.
//
// Lock order: lifetime (shared; C_Finalize takes it exclusively to tear down), the library lock (the
// host's callbacks or the module's named mutex), the core's own mutex (so that the module's records are
// safe whatever the callbacks do), then the smart-key API's mutex inside every smart-key call.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "hiddev/os.h"
#include "key_ctx.h"
#include "p11.h"
#include "plat/objectlife.h"
#include "token.h"

namespace hidp11 {

inline constexpr CK_ULONG kSlotCount = 4;
inline constexpr size_t kChangedSlots = 8;
inline constexpr CK_SESSION_HANDLE kFirstSession = 1000;
inline constexpr char kDefaultDeviceFilter[] = "tovelin,NOT_USED,NOT_USED";
inline constexpr char kLibraryMutex[] = "Global\\Q7D_Pkcs11Mutex";

struct pkcs11_session {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  CK_VOID_PTR application = nullptr;
  CK_NOTIFY notify = nullptr;
  CK_STATE state = CKS_RO_PUBLIC_SESSION;
  CK_FLAGS flags = CKF_SERIAL_SESSION;
  // The running operation of each kind; encryption and decryption share one, as do signing and
  // verification.
  std::unique_ptr<pkcs11_key_ctx> digest, cipher, signature;
  bool search = false;
  bool rw() const { return flags & CKF_RW_SESSION; }
};

// Runs an export's body: an exception becomes a result, never crosses the boundary.
template <class Body>
CK_RV guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

class Pkcs11Core {
 public:
  static Pkcs11Core& get();
  ~Pkcs11Core();

  // Also registers, once a process, the exit handler that finalises a process that exits without
  // C_Finalize, so that its logins end (the last process logged in clears the token's verified PINs)
  // and its event thread stops before its named objects go.
  CK_RV initialize(CK_C_INITIALIZE_ARGS_PTR args);
  CK_RV finalize();
  bool initialised() const { return initialised_; }

  // Holds the library lock (and the core's mutex) for its scope; the smart-key API's mutex and the
  // devices' locks that the scope takes stay held until it ends, so that a call asks the system for
  // each once.
  class lock {
   public:
    explicit lock(Pkcs11Core& core);
    ~lock();
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;
    // False when the library lock could not be had: nothing is held, and the call must not go on.
    bool held() const { return held_; }

   private:
    Pkcs11Core& core_;
    std::shared_lock<std::shared_mutex> life_;
    void* object_;
    std::optional<hiddev::sys_mutex_deferred_release> inner_;
    bool held_ = true;
  };
  template <class Body>
  CK_RV locked(Body&& body) noexcept {
    return guarded([&]() -> CK_RV {
      // Every wait of the call on named objects (a logout's give-back and its look at the others'
      // holds included) shares one bound, whatever another process holds.
      plat::WaitBudget budget;
      lock held(*this);
      if (!held.held()) return lock_failed();
      return body();
    });
  }

  // Logs and answers a call whose library lock could not be had.
  static CK_RV lock_failed();

  // Slots and tokens (callers hold the lock).
  CK_RV slot_list(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
  void slot_info(CK_SLOT_ID slot, CK_SLOT_INFO* info);
  pkcs11_token* token(CK_SLOT_ID slot);
  CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot);

  // Sessions (callers hold the lock).
  CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                     CK_SESSION_HANDLE_PTR out);
  pkcs11_session* session(CK_SESSION_HANDLE h);
  // The session and its token: CKR_SESSION_HANDLE_INVALID, CKR_DEVICE_REMOVED or CKR_OK.
  CK_RV find(CK_SESSION_HANDLE h, pkcs11_session** s, pkcs11_token** t);
  CK_RV close_session(CK_SESSION_HANDLE h);
  void close_all_sessions(CK_SLOT_ID slot);
  CK_ULONG sessions_on(CK_SLOT_ID slot) const;
  // Sets every session of the slot from the token's login state.
  void update_states(pkcs11_token& t);
  CK_STATE state_for(const pkcs11_token& t, bool rw) const;

 private:
  Pkcs11Core() = default;
  using token_list = std::list<std::unique_ptr<pkcs11_token>>;

  CK_ULONG present_tokens();
  void rescan();
  pkcs11_token* find_or_create(const std::string& name);
  // Closes the token's sessions and forgets it. device_gone: the device went (or went and came
  // back), so this process's login ends without a word to it.
  token_list::iterator drop_token(token_list::iterator it, bool device_gone = true);
  void drop_all_tokens();
  bool listed_names(std::vector<std::string>& names);
  enum reconcile_result { NOTHING, ADDED, REMOVED };
  reconcile_result reconcile();
  void record_changed(CK_SLOT_ID slot);
  bool take_changed(CK_SLOT_ID* slot);
  void start_event_thread();
  void stop_event_thread();
  void event_thread();
  static void finalize_at_exit();

  // Lifetime and library lock.
  std::mutex init_mutex_;
  std::shared_mutex lifetime_;
  std::atomic<bool> initialised_{false};
  std::atomic<pid_t> pid_{0};  // the process that initialised
  CK_CREATEMUTEX create_ = nullptr;
  CK_DESTROYMUTEX destroy_ = nullptr;
  CK_LOCKMUTEX lock_ = nullptr;
  CK_UNLOCKMUTEX unlock_ = nullptr;
  void* lock_object_ = nullptr;
  std::recursive_mutex core_mutex_;

  // Guarded by core_mutex_.
  token_list tokens_;
  std::list<pkcs11_session> sessions_;
  bool checked_ = false;
  std::chrono::steady_clock::time_point check_time_{};

  std::atomic<CK_SESSION_HANDLE> next_session_{kFirstSession};
  std::array<std::atomic<long>, kChangedSlots> changed_{};

  // The device-event thread.
  std::mutex thread_mutex_;
  std::thread thread_;
  std::atomic<bool> thread_running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> generation_{0};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace hidp11
