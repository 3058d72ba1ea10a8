#include "exchange.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "forever.h"
#include "plat/device.h"
#include "service_log.h"
#include "slot_table.h"
#include "token_locks.h"
#include "wire.h"

namespace tovelin {
namespace {

// Per-slot exchange state; never destroyed, since exchanges may still run while the process exits.
struct SlotExchange {
  std::recursive_mutex transferMutex;      // slotTransferMutex
  std::atomic<bool> isMassStorage{false};  // the transport last chosen for the slot
  std::shared_ptr<const KeySchedule> sessionKey;
};
SlotExchange& exchangeState(int slot) {
  static Forever<std::array<SlotExchange, kSlotCount>> state;
  return state.get()[static_cast<size_t>(slot)];
}

TokenWriter writerFor(int slot) {
  return exchangeState(slot).isMassStorage ? TokenWrite_MSD : TokenWrite_old;
}
TokenReader readerFor(int slot) { return exchangeState(slot).isMassStorage ? TokenRead_MSD : TokenRead_old; }

// A reply the exchange makes itself: cipher byte 0, the status, then the payload.
Rv localReply(PKI_Buf& reply, Rv status, const uint8_t* payload = nullptr, int payloadLength = 0) {
  if (reply.allocate(kReplyHeadLength + payloadLength) != 0) return rv::HostMemory;
  reply.start[0] = 0;
  putLE32(reply.start + 1, static_cast<uint32_t>(status.value()));
  if (payloadLength > 0)
    std::memcpy(reply.start + kReplyHeadLength, payload, static_cast<size_t>(payloadLength));
  return rv::Ok;
}

// Runs the link stream over bytes [from, end) of a buffer with a slot's schedule.
void linkCrypt(const KeySchedule* key, PKI_Buf& buf, int from) {
  if (buf.len > from) rc5StreamCrypt(key->words, buf.start + from, buf.start + from, buf.len - from);
}

// What an exchange needs to know of its slot, read under the service lock.
struct SlotView {
  std::string path;
  bool massStorage = false;
  bool bound = false;
  uint8_t boundMask = 0;  // bit i: slot i holds a token
};

// The slot's view and the link of its binding: the kept one while binding, path and process are
// those it was made for, else a new one, kept when the slot is bound. Caller holds the slot's
// transfer mutex, so one exchange at a time uses a link.
std::shared_ptr<TokenLink> slotLink(int slot, SlotView& v) {
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  SlotEntry& e = slotEntry(slot);
  v.path.assign(e.devicePath, strnlen(e.devicePath, kDevicePathSize));
  v.massStorage = e.isMassStorage != 0;
  v.bound = e.isPresent();
  v.boundMask = 0;
  for (int i = 0; i < kSlotCount; ++i)
    if (slotEntry(i).isPresent()) v.boundMask |= static_cast<uint8_t>(1u << i);
  const unsigned generation = forkGeneration();
  if (e.link && e.link->binding == e.binding && e.link->forkGeneration == generation &&
      e.link->path == v.path)
    return e.link;
  auto link = std::make_shared<TokenLink>();
  link->binding = e.binding;
  link->forkGeneration = generation;
  link->path = v.path;
  link->tag = deviceTag(v.path.c_str());
  // A removal clears the path before the binding goes: an exchange meanwhile opens nothing.
  if (e.binding != 0 && !v.path.empty()) e.link = link;
  return link;
}

// The reply the exchange gives itself to a malformed request or a pseudo-command (a no-op, the
// module version, the bound slots); none for a request the token must answer.
std::optional<Rv> localAnswer(const PKI_Buf& request, const SlotView& view, PKI_Buf& reply) {
  const uint8_t mode = request.len > 0 ? request.start[0] : 0xFF;
  if (mode == 5) return std::nullopt;
  if (request.len < 2 && mode != 2) return localReply(reply, rv::RequestTooShort);
  if (mode > 2) return localReply(reply, rv::BadMode);
  if (mode != 0) return std::nullopt;
  switch (request.start[1]) {
    case 28:
      return localReply(reply, rv::Ok);
    case 22: {
      static const uint8_t version[2] = {3, 103};
      return localReply(reply, rv::Ok, version, 2);
    }
    case 5:
      return localReply(reply, rv::Ok, &view.boundMask, 1);
    default:
      return std::nullopt;
  }
}

bool isLocalRequest(const PKI_Buf& request) {
  PKI_Buf scratch;
  return localAnswer(request, SlotView{}, scratch).has_value();
}

// The device work of an exchange on a slot's link (SendReqReciveRep). The link's connection serves
// as read and write handle (the device answers on the connection that carried the request); it is
// kept for the next exchange only when this one worked.
Rv deviceExchange(TokenLink& link, const SlotView& view, const PKI_Buf& request, PKI_Buf& reply, int slot,
                  int timeoutMs) {
  TLOG_DEBUG("SendReqReciveRep");
  const bool hid = !view.massStorage;
  struct ReadRecord {
    int slot;
    bool bound = false;
    void bind() {
      if (!bound) bindReadEvent(slot);
      bound = true;
    }
    void unbind() {
      if (bound) unbindReadEvent(slot);
      bound = false;
    }
    ~ReadRecord() { unbind(); }
  } record{slot};
  // Opens a fresh connection in place of the link's.
  auto reopen = [&]() -> bool {
    record.unbind();
    link.device = plat::openDevice(view.path, plat::DeviceAccess::ReadWrite);
    if (!link.device) {
      if (hid) TLOG_WARN("Cant create readhdl error %d  ", errno);
      return false;
    }
    if (hid) record.bind();
    return true;
  };
  bool keep = false;
  struct DropUnlessKept {
    TokenLink& link;
    const bool& keep;
    ~DropUnlessKept() {
      if (!keep) link.device.reset();
    }
  } drop{link, keep};

  // A kept connection stands for the device being there; for a local answer, which sends nothing
  // on it, it must not have been closed by a departed device.
  const bool local = isLocalRequest(request);
  bool reused = link.device && (!local || link.device->connected());
  if (reused) {
    if (hid) record.bind();
  } else if (!reopen()) {
    TLOG_WARN("error code = %d", errno);
    return rv::GeneralError;
  }

  if (local) {
    keep = true;
    return *localAnswer(request, view, reply);
  }
  if (!view.bound) {
    TLOG_WARN("Error: corresponding device handle is NULL");
    return rv::SlotNotBound;
  }

  exchangeState(slot).isMassStorage = view.massStorage;
  TokenWriter write = writerFor(slot);
  TokenReader read = readerFor(slot);
  int w = write(request, slot, timeoutMs, link.device.get(), link.device.get());
  if (w != 0 && reused && !link.device->connected()) {
    // The kept connection outlived its device (unplugged, or plugged in again), so nothing reached a
    // token: write on the connection a fresh exchange would open. A token that took the request but
    // did not answer goes on to the probes below, as it would on a fresh connection.
    if (!reopen()) {
      TLOG_WARN("error code = %d", errno);
      return rv::GeneralError;
    }
    w = write(request, slot, timeoutMs, link.device.get(), link.device.get());
  }
  if (w != 0) {
    TLOG_WARN("Error in writing to token, going to try again iRET = %x", w);
    bool good = false;
    for (int attempt = 1; attempt <= 20 && !good; ++attempt) {
      good = link.device && isTransferable(slot, link.device.get(), link.device.get());
      if (!good) {
        record.unbind();
        link.device.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reopen();
        TLOG_WARN("istransfrable failed number %d trying again ", attempt);
      }
    }
    if (!good) return localReply(reply, rv::TokenNotPresent);
    // Drop whatever the failed exchange left on the old connection.
    if (!reopen()) return rv::GeneralError;
    w = write(request, slot, timeoutMs, link.device.get(), link.device.get());
    if (w != 0) {
      TLOG_WARN("Error: TokenWrite returned -> %d", w);
      TLOG_WARN("Error in writing to token, giving up");
      return rv::GeneralError;
    }
  }
  int r = read(reply, slot, timeoutMs, link.device.get());
  if (r != 0) {
    TLOG_WARN("Error in reading from token, Error number : %d", r);
    localReply(reply, rv::TokenNotPresent);
    return rv::GeneralError;
  }
  keep = true;
  return rv::Ok;
}

// The key an enciphered request of this slot goes under: the slot's, brought in line with the record
// of the token's key; none when this process does not know the token's key (the slot then forgets
// its own). Caller holds the token's transfer lock.
std::shared_ptr<const KeySchedule> keyTheTokenHolds(int slot, LinkKeyRecord& record) {
  std::shared_ptr<const KeySchedule> key = slotSessionKey(slot);
  if (!key) return nullptr;
  LinkKeyRecord::Snapshot known = record.read();
  if (known.state == LinkKeyRecord::State::Proving) {
    // A proof holds the transfer lock from its answer to the record's update: its prover died between.
    TLOG_WARN("%s: a PIN proof ended half-way; the token's link key is unknown", "transfer");
    record.forget();
    known = LinkKeyRecord::Snapshot();
  }
  std::shared_ptr<const KeySchedule> current;
  if (known.state == LinkKeyRecord::State::Known) {
    if (CRYPTO_memcmp(known.key, key->key, kRc5KeyBytes) == 0) return key;
    // A later proof of the same login kind: the token's login is still this process's kind.
    if (known.kind == key->kind) current = std::make_shared<const KeySchedule>(known.key, known.kind);
  }
  if (!current) TLOG_WARN("%s: the token's link key was replaced by another login", "transfer");
  // Unless this process logged out meanwhile.
  if (!std::atomic_compare_exchange_strong(&exchangeState(slot).sessionKey, &key, current)) return nullptr;
  if (!current) record.endLogin();
  return current;
}

// Whether a reply to an enciphered request may be wrong because the token read the request under
// another key: the request then reads as other bytes, a command of the token's choosing with
// arguments of no sense, which fails in any way (an unknown command, a malformed one, a user type or
// handle that is none), and a token without a key answers that no user is logged in. Not in doubt:
// success (whose shape the command checks, runCommand), and the answers that well-formed requests
// get all the time and other bytes hardly ever do (an attribute's state, a short buffer, a
// signature's verdict), which would otherwise cost a request each.
bool replyInDoubt(const PKI_Buf& reply) {
  if (reply.len < kReplyHeadLength || reply.start[0] != 1) return true;
  const Rv status = replyStatus(reply);
  return status.failed() && status != rv::AttributeTypeInvalid && status != rv::AttributeSensitive &&
         status != rv::BufferTooSmall && status != rv::SignatureInvalid && status != rv::SignatureLenRange;
}

// Whether the token answers under the key: an enciphered version request must give the version the
// token gives in the clear. A request the token reads under another key is another command, whose
// answer does not decipher to the version (one in about 2^40). Transport failures are returned as
// such. Caller holds the token's transfer lock.
Rv tokenAnswersUnder(TokenLink& link, const SlotView& view, int slot, const KeySchedule& key, bool* answers) {
  uint8_t version[4] = {};
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    std::memcpy(version, slotEntry(slot).cachedVersion, sizeof version);
  }
  PKI_Buf request, reply;
  if (request.allocate(2) != 0) return rv::HostMemory;
  if (version[0] == 0) {
    request.start[0] = 0;
    request.start[1] = 21;
    Rv rc = deviceExchange(link, view, request, reply, slot, kDefaultTimeoutMs);
    if (rc.failed()) return rc;
    if (reply.len != kReplyHeadLength + 4 || replyStatus(reply).failed()) return rv::ReplyNotExpected;
    std::memcpy(version, reply.start + kReplyHeadLength, sizeof version);
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    SlotEntry& e = slotEntry(slot);
    if (e.binding != 0 && e.binding == link.binding && e.cachedVersion[0] == 0)
      std::memcpy(e.cachedVersion, version, sizeof version);
  }
  request.start[0] = 1;
  request.start[1] = 21;
  linkCrypt(&key, request, 1);
  Rv rc = deviceExchange(link, view, request, reply, slot, kDefaultTimeoutMs);
  if (rc.failed()) return rc;
  *answers = false;
  if (reply.len == kReplyHeadLength + 4 && reply.start[0] == 1 && replyStatus(reply).ok()) {
    linkCrypt(&key, reply, kReplyHeadLength);
    *answers = std::memcmp(reply.start + kReplyHeadLength, version, sizeof version) == 0;
  }
  return rv::Ok;
}

// The hold this thread has on each slot, if any. Initial-exec: 32 bytes of the static TLS reserve and
// no dynamic TLS block, which the leak checker of our clang misreads (and crashes on) when a host exits
// while a thread of the module still runs.
__attribute__((tls_model("initial-exec"))) thread_local TokenExchangeHold* t_holds[kSlotCount] = {};

TokenExchangeHold*& threadHold(int slot) { return t_holds[slot]; }

// The slot of this thread's last enciphered exchange whose reply went unchecked, -1 when none
// (EncipheredReplyWatch).
__attribute__((tls_model("initial-exec"))) thread_local int t_uncheckedSlot = -1;

// The token does not hold the key: the slot forgets it, and the record when it names it, so that
// whoever else holds the key learns it without a request of its own. Caller holds the token's
// transfer lock.
void loseSessionKey(int slot, LinkKeyRecord& record, std::shared_ptr<const KeySchedule> key) {
  TLOG_WARN("%s: the token does not hold this process's link key", "transfer");
  if (LinkKeyRecord::Snapshot known = record.read();
      known.state == LinkKeyRecord::State::Known && CRYPTO_memcmp(known.key, key->key, kRc5KeyBytes) == 0)
    record.forget();
  if (std::atomic_compare_exchange_strong(&exchangeState(slot).sessionKey, &key,
                                          std::shared_ptr<const KeySchedule>()))
    record.endLogin();
}

// A slot's link under the token's transfer lock: the slot's transfer mutex, then the token's device
// mutex. Under a hold of this thread the token's locks are those the hold took, even when the slot
// was bound anew meanwhile: taking them again would wait on ourselves.
class LockedSlot {
 public:
  explicit LockedSlot(int slot) {
    std::unique_lock<std::recursive_mutex> slotLock(slotTransferMutex(slot));
    link_ = slotLink(slot, view_);
    const TokenExchangeHold* hold = threadHold(slot);
    objects_ = hold && hold->tag() == link_->tag ? &hold->lockObjects() : &link_->lockObjects();
    lock_.emplace(std::move(slotLock), *objects_);
    // A key left by a last logged-in process that was killed goes at the next exchange of any process.
    if (lock_->held()) objects_->linkKey.forgetUnlessLoggedIn();
  }
  bool held() const { return lock_->held(); }
  TokenLink& link() const { return *link_; }
  const SlotView& view() const { return view_; }
  TokenLockObjects& objects() const { return *objects_; }

 private:
  std::shared_ptr<TokenLink> link_;
  SlotView view_;
  TokenLockObjects* objects_ = nullptr;
  std::optional<TokenTransferLock> lock_;
};

}  // namespace

Rv replyStatus(const PKI_Buf& reply) { return Rv(getLE32(reply.start + 1)); }

KeySchedule::KeySchedule(const uint8_t sessionKey[kRc5KeyBytes], int loginKind) : kind(loginKind) {
  std::memcpy(key, sessionKey, kRc5KeyBytes);
  rc5SetupKey(words, key);
}

std::atomic<void (*)(int step)> pinProofStepHook{nullptr};

std::shared_ptr<const KeySchedule> slotSessionKey(int slot) {
  return std::atomic_load(&exchangeState(slot).sessionKey);
}

void setSlotSessionKey(int slot, std::shared_ptr<const KeySchedule> schedule) {
  std::atomic_store(&exchangeState(slot).sessionKey, std::move(schedule));
}

void clearSlotSessionKey(int slot) {
  if (slot < 0 || slot >= kSlotCount) return;
  // Without a key this process has no login on the token to end: none was proved, or an exchange that
  // dropped the key ended it then (keyTheTokenHolds, loseSessionKey). Whoever swaps the key out ends
  // the login, so no cross-process lock is taken for a slot that holds none.
  if (!std::atomic_exchange(&exchangeState(slot).sessionKey, std::shared_ptr<const KeySchedule>())) return;
  // This process's login on the token ends: the record keeps the key only while another goes on. A
  // forked child (whose copy of the transfer mutex may be locked for good) has no login of its own.
  std::shared_ptr<TokenLink> link;
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    link = slotEntry(slot).link;
  }
  if (!link || link->forkGeneration != forkGeneration()) return;
  std::unique_lock<std::recursive_mutex> slotLock(slotTransferMutex(slot));
  if (!link->locks) return;
  TokenTransferLock lock(std::move(slotLock), *link->locks);
  if (lock.held()) link->locks->linkKey.endLogin();
}

bool refreshSlotSessionKey(int slot) {
  if (slot < 0 || slot >= kSlotCount || !slotSessionKey(slot)) return false;
  LockedSlot locked(slot);
  // Without a token or its lock the exchanges find out.
  if (locked.view().path.empty() || !locked.held()) return true;
  return keyTheTokenHolds(slot, locked.objects().linkKey) != nullptr;
}

Rv checkSlotSessionKey(int slot) {
  if (slot < 0 || slot >= kSlotCount) return rv::UserNotLoggedIn;
  LockedSlot locked(slot);
  if (!locked.held()) return rv::GeneralError;
  const std::shared_ptr<const KeySchedule> key = slotSessionKey(slot);
  if (!key) return rv::UserNotLoggedIn;
  bool answers = true;
  const Rv rc = tokenAnswersUnder(locked.link(), locked.view(), slot, *key, &answers);
  if (rc.failed()) return rc;
  if (answers) return rv::Ok;
  loseSessionKey(slot, locked.objects().linkKey, key);
  return rv::UserNotLoggedIn;
}

EncipheredReplyWatch::EncipheredReplyWatch() : outer_(t_uncheckedSlot) { t_uncheckedSlot = -1; }
EncipheredReplyWatch::~EncipheredReplyWatch() { t_uncheckedSlot = outer_; }
int EncipheredReplyWatch::slot() const { return t_uncheckedSlot; }

std::recursive_mutex& slotTransferMutex(int slot) { return exchangeState(slot).transferMutex; }

std::shared_ptr<TokenLoginObjects> slotLoginObjects(int slot) {
  std::lock_guard<std::recursive_mutex> slotLock(slotTransferMutex(slot));
  SlotView view;
  const std::shared_ptr<TokenLink> link = slotLink(slot, view);
  if (!link->login) link->login = std::make_unique<TokenLoginObjects>(link->tag);
  // Shares the link's life: a binding dropped meanwhile keeps its objects until this login is done.
  return std::shared_ptr<TokenLoginObjects>(link, link->login.get());
}

void resetExchangeState() {
  for (int i = 0; i < kSlotCount; ++i) {
    setSlotSessionKey(i, nullptr);
    exchangeState(i).isMassStorage = false;
  }
  resetTransportState();
}

Rv transfer(PKI_Buf& request, PKI_Buf& reply, int encipher, int slot, int timeoutMs) {
  TLOG_INFO("%s slot %u", "transfer", static_cast<unsigned>(slot));
  if (request.len > kMaxRequestLength) return rv::DeviceMemory;
  if (slot < 0 || slot >= kSlotCount) return localReply(reply, rv::BadSlot);

  // The schedule of this exchange: a proof that replaces it meanwhile does not pull it away. The
  // request is enciphered before the locks are taken, and again under them when the key changed.
  std::shared_ptr<const KeySchedule> key = encipher ? slotSessionKey(slot) : nullptr;
  if (key) linkCrypt(key.get(), request, 1);
  {
    LockedSlot locked(slot);
    if (!locked.held()) return rv::GeneralError;
    LinkKeyRecord& record = locked.objects().linkKey;
    if (encipher) {
      // Sent under a key the token does not hold, the request would reach it as other bytes: a
      // command of its own choosing. The host has to log in again.
      std::shared_ptr<const KeySchedule> current = keyTheTokenHolds(slot, record);
      if (!current) return localReply(reply, rv::UserNotLoggedIn);
      if (current != key) {
        if (key) linkCrypt(key.get(), request, 1);  // back to the clear
        linkCrypt(current.get(), request, 1);
        key = std::move(current);
      }
    }
    Rv rc = deviceExchange(locked.link(), locked.view(), request, reply, slot, timeoutMs);
    if (rc.failed()) return rc;
    if (encipher) t_uncheckedSlot = slot;
    if (encipher && replyInDoubt(reply)) {
      t_uncheckedSlot = -1;
      bool answers = true;
      rc = tokenAnswersUnder(locked.link(), locked.view(), slot, *key, &answers);
      if (rc.failed()) return rc;
      if (!answers) {
        loseSessionKey(slot, record, key);
        return localReply(reply, rv::UserNotLoggedIn);
      }
    }
  }
  if (reply.len < kReplyHeadLength) return rv::ReplyLength;
  if (reply.start[0] != (encipher ? 1 : 0))
    TLOG_WARN("%s: request buffer is encrypted the reply buffer should be too and vice versa", "transfer");
  if (encipher) linkCrypt(key.get(), reply, kReplyHeadLength);
  TLOG_INFO("Transfer : this is error code: %u", static_cast<unsigned>(replyStatus(reply).value()));
  return rv::Ok;
}

TokenExchangeHold::TokenExchangeHold(int slot) : slot_(slot) {
  // A bad slot is answered by the exchanges themselves; an inner hold leaves it to the outer one.
  if (slot < 0 || slot >= kSlotCount || threadHold(slot)) return;
  std::unique_lock<std::recursive_mutex> slotLock(slotTransferMutex(slot));
  SlotView view;
  link_ = slotLink(slot, view);
  lock_ = std::make_unique<TokenTransferLock>(std::move(slotLock), link_->lockObjects());
  threadHold(slot) = this;
}

TokenExchangeHold::~TokenExchangeHold() {
  if (lock_) threadHold(slot_) = nullptr;
}

Rv sendRequestReceiveReply(const PKI_Buf& request, PKI_Buf& reply, int slot, int timeoutMs) {
  std::lock_guard<std::recursive_mutex> slotLock(slotTransferMutex(slot));
  SlotView view;
  const std::shared_ptr<TokenLink> link = slotLink(slot, view);
  return deviceExchange(*link, view, request, reply, slot, timeoutMs);
}

bool isTransferable(int slot, DeviceHandle readHandle, DeviceHandle writeHandle) {
  TLOG_DEBUG("%s: checking if token io endpoints is transferable", "isTransferable");
  PKI_Buf probe, reply;
  if (probe.allocate(1) != 0) return false;
  probe.start[0] = 2;
  writerFor(slot)(probe, slot, 5000, readHandle, writeHandle);
  readerFor(slot)(reply, slot, 300, readHandle);
  if (reply.len <= 0) {
    TLOG_DEBUG("%s: no data recieved", "isTransferable");
    return false;
  }
  if (reply.len >= 8 && std::memcmp(reply.start, "Q-Lineup", 8) == 0) {
    TLOG_DEBUG("%s: token seems to be ok", "isTransferable");
    return true;
  }
  TLOG_DEBUG("%s: sorry, there is a problem here", "isTransferable");
  return false;
}

CK_MECHANISM_TYPE unpaddedMechanism(CK_MECHANISM_TYPE mechanism) {
  if (mechanism == CKM_DES3_CBC_PAD) return CKM_DES3_CBC;
  if (mechanism == CKM_AES_CBC_PAD) return CKM_AES_CBC;
  return mechanism;
}

int normalizeUlongAttribute(CK_ATTRIBUTE& attribute) {
  switch (attribute.type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_LEN:
      attribute.ulValueLen = 4;
      return 0;
    default:
      return 1;
  }
}

}  // namespace tovelin
