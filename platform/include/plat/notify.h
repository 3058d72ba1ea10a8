// Window-message broadcast and the notification-area icon, as the module's window thread sees them.
//
// Broadcast: every process that opens a MessageReceiver binds a Unix datagram socket named from
// plat::objectName("Global\\TovelinWindowMsg_<pid>") in this user's own folder of the lock folder
// (see plat/objectlife.h), suffix ".msg". broadcastMessage() sends one datagram to every such socket:
// the user's own processes, as a broadcast reaches the windows of one desktop (the HWND_BROADCAST of a
// SendNotifyMessage: fire and forget). Sockets whose owner died refuse the datagram and are removed.
// Datagram: u32 message, u64 wParam, u64 lParam, little-endian, 20 bytes.
//
// Icon: there is no notification area here; adding, changing and deleting the icon and showing a
// balloon write event-log records (source "Tovelin tray", information type) whose data is the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;
};

// Sends the message to every open receiver of this IPC prefix, this process's included. Returns
// the number of receivers reached.
int broadcastMessage(uint32_t message, uint64_t wParam, uint64_t lParam);

class MessageReceiver {
 public:
  MessageReceiver() = default;
  ~MessageReceiver();
  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;

  // Binds this process's socket (replacing a stale one of the same pid) and removes the sockets of
  // processes that ended without closing theirs. False on failure.
  bool open();
  bool isOpen() const { return fd_ >= 0; }
  // Next message within timeoutMs (negative: no limit); none on time-out.
  std::optional<WindowMessage> next(int timeoutMs);
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Event ids of the icon records.
enum TrayEvent : uint32_t { kTrayAdd = 1, kTrayModify = 2, kTrayDelete = 3 };
inline constexpr const char* kTraySource = "Tovelin tray";

// The icon record's operations (Shell_NotifyIcon NIM_ADD, NIM_MODIFY, NIM_DELETE); text is the
// tip on add, the balloon on modify. True when the record was written.
bool trayIcon(TrayEvent op, const std::string& text);

}  // namespace plat
