// One simulated token: its state, its framing on both transports and its device in the folder.
#pragma once

#include "commands.h"
#include "simdev/device.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovsim {

inline constexpr size_t kMaxMessage = 16384;  // largest request the token takes

class Token {
 public:
  Token(const TokenConfig& config, std::string dir, std::string id, simdev::Description description);
  ~Token();

  void plug();
  void unplug();
  bool plugged() const;

  Transport transport() const { return transport_; }
  std::mutex& lock() const { return lock_; }
  // Guarded by lock().
  TokenState state;
  FaultPlan faults;
  std::deque<RequestRecord> log;
  bool interleavingSeen = false;

  // Runs one request through the dispatcher; no value when a fault keeps the token silent.
  // Caller holds lock().
  std::optional<Bytes> process(const Bytes& request, uint64_t connection, bool interleaved);

 private:
  struct Assembly {
    bool active = false;
    uint32_t length = 0;
    uint8_t chain[4] = {};
    Bytes data;
    bool interleaved = false;
  };

  void onPacket(simdev::Connection& conn, const simdev::Bytes& packet);
  void onClose(simdev::Connection& conn);
  void noteArrival(simdev::Connection& conn);
  void releaseBusy(const simdev::Connection& conn);
  void onHidReport(simdev::Connection& conn, const uint8_t* report, size_t size);
  void sendHidReply(simdev::Connection& conn, const Bytes& reply);
  // The write's status; none when it was sent already (a complete request is answered before its work).
  std::optional<uint8_t> onBlockWrite(simdev::Connection& conn, const simdev::Bytes& packet);
  void onScsi(simdev::Connection& conn, const simdev::Bytes& packet);
  void queueMsdReply(const std::optional<Bytes>& reply);
  void resetVolatile();

  Transport transport_;
  std::unique_ptr<simdev::Device> device_;
  mutable std::mutex lock_;
  // Guarded by lock_; lost on unplug.
  std::map<uint64_t, Assembly> assembly_;  // message being received, per connection
  // Connection whose message is in progress (cleared in onClose, before the connection dies).
  simdev::Connection* busy_ = nullptr;
  std::unique_ptr<PowerState> power_ = std::make_unique<PowerState>();
  std::deque<std::array<uint8_t, 512>> msdReply_;  // reply blocks not yet read
};

}  // namespace tovsim
