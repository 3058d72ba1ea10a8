// Device end of the device folder protocol (plat/devicefolder.h): a device that listens on
// <id>.sock, announces itself with <id>.dev and serves every connection on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace simdev {

using Bytes = std::vector<uint8_t>;

// One open handle of the host on the device.
class Connection {
 public:
  Connection(uint64_t id, int fd, int peerPid);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint64_t id() const { return id_; }
  int peerPid() const { return peerPid_; }
  // Sends one packet; false when the peer is gone. Safe from any thread.
  bool send(const Bytes& packet);
  // Ends the connection: the host sees the device go away.
  void shutdown();
  // True once the host has closed its end, even before this side has read the end of stream.
  bool peerClosed() const;

 private:
  friend class Device;
  uint64_t id_;
  int fd_;
  int peerPid_;
  std::mutex sendLock_;
};

// Ordered "key=value" lines of the description file.
using Description = std::vector<std::pair<std::string, std::string>>;

class Device {
 public:
  // Called on the connection's thread, one packet at a time per connection.
  using PacketHandler = std::function<void(Connection&, const Bytes& packet)>;
  // Called on the connection's thread after its last packet, when the host closed it or the device
  // was unpublished.
  using CloseHandler = std::function<void(Connection&)>;

  // dir: the device folder; id: file stem of <id>.sock and <id>.dev. The description gets the key
  // socket=<id>.sock added after the given keys.
  Device(std::string dir, std::string id, Description description, PacketHandler onPacket,
         CloseHandler onClose);
  ~Device();  // unpublishes
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Listen, then write the description atomically. Throws std::runtime_error on failure.
  void publish();
  // Remove the description, close every connection (handlers finish first), remove the socket.
  // Must not be called from a handler of this device.
  void unpublish();
  bool published() const { return listenFd_ >= 0; }

  const std::string& id() const { return id_; }
  std::string socketPath() const;
  std::string descriptionPath() const;

 private:
  struct Served {
    std::shared_ptr<Connection> connection;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void serve(Served* served);
  void reapFinished();

  std::string dir_, id_;
  Description description_;
  PacketHandler onPacket_;
  CloseHandler onClose_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that stops the accept loop
  std::thread acceptThread_;
  std::mutex servedLock_;
  std::vector<std::unique_ptr<Served>> served_;
  uint64_t nextConnection_ = 1;
};

// Packet helpers, little-endian as the protocol has it.
void putU32(Bytes& out, uint32_t v);
void putU64(Bytes& out, uint64_t v);
uint32_t getU32(const uint8_t* p);
uint64_t getU64(const uint8_t* p);

}  // namespace simdev
