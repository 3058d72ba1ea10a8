// One simulated HID token: its frames on one of the four transports, and its device in the folder.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "hidsim/simulator.h"
#include "simdev/device.h"

namespace hidsim {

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
  std::shared_ptr<Firmware> firmware;
  FaultPlan faults;
  std::deque<RequestRecord> log;
  std::deque<DirectRecord> directLog;
  bool interleavingSeen = false;

 private:
  using Report = std::array<uint8_t, 65>;

  void onPacket(simdev::Connection& conn, const simdev::Bytes& packet);
  void onClose(simdev::Connection& conn);
  void onReport1093(simdev::Connection& conn, const uint8_t* data, size_t size);
  void onChunk(simdev::Connection& conn, const uint8_t* data, size_t size);
  void onGetFeature(simdev::Connection& conn);
  void onScsi(simdev::Connection& conn, const simdev::Bytes& packet);

  // Notes interleaving when a connection other than owner, still open, is busy with the token.
  bool noteForeign(const simdev::Connection& conn, const simdev::Connection* owner);
  // Runs the request of a whole frame; no value when the frame is not a request. Caller holds lock_.
  std::optional<Bytes> runFrame(const Bytes& frame, uint64_t connection, std::vector<uint8_t> heads,
                                bool interleaved, RequestRecord& record);
  Bytes runApdu(RequestRecord record);
  ReplyFault nextFault();
  // Reply frames to send, stale ones first. Caller holds lock_.
  std::vector<Bytes> replyFrames(uint8_t sequence, const Bytes& reply, const ReplyFault& fault) const;
  static std::vector<Report> chunks(const Bytes& frame, bool noLast);
  void resetVolatile();

  Transport transport_;
  std::unique_ptr<simdev::Device> device_;
  mutable std::mutex lock_;

  // 65-byte kinds: the one frame being received.
  bool assembling_ = false;
  const simdev::Connection* assemblyOwner_ = nullptr;
  Bytes assembly_;
  std::vector<uint8_t> assemblyHeads_;
  bool assemblyInterleaved_ = false;

  // Feature65: reply chunks not yet polled.
  std::deque<Report> featureReply_;
  const simdev::Connection* featureOwner_ = nullptr;
  int emptyPolls_ = 0;

  // Cdrom: reply not yet read and the last direct-channel result.
  std::optional<Bytes> pendingReply_;
  const simdev::Connection* pendingOwner_ = nullptr;
  std::optional<size_t> transferLimit_;
  Bytes directResult_;
};

}  // namespace hidsim
