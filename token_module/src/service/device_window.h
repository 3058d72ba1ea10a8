// The per-process window thread: learns of tokens that arrive and leave (the device folder's
// notifications), binds and releases slots, raises slot events, and shows the notification-area
// balloons of the one process that owns the icon. It also receives the broadcast messages below.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tovelin {

// Broadcast messages (plat::broadcastMessage).
inline constexpr uint32_t CertificateChangedMessage = 917;  // wParam 40 created / 50 deleted, lParam slot
inline constexpr uint32_t KeyPairProgressMessage = 918;     // wParam slot, lParam 1 started / 2 finished

// Closes every session of a slot (the PKCS#11 layer's C_CloseAllSessions); registered by that layer
// so that this one does not depend on it. Called on the window thread without any service lock held.
using CloseAllSessionsHook = void (*)(int slot);
void setCloseAllSessionsHook(CloseAllSessionsHook hook);

// The option Notification.enable (set by the module's configuration).
extern std::atomic<bool> notificationsEnabled;

// Starts the window thread (C_Initialize) and returns once its window exists: 0, or the thread's
// failure (1 already running, 3 the window could not be made).
int startWindowThread();
// Ends the window thread and waits for it (s_Finalize). Must not be called while holding a lock
// that the close-sessions hook takes.
void stopWindowThread();
bool windowThreadRunning();

// Whether this process shows the icon: 0 no, 1 it owns it (or, checking only, nobody does), 2 it
// took (or, checking only, may take) the place of a dead owner.
int acquireTrayIcon(bool checkOnly);
// Gives up the icon on detach and s_Finalize: when acquireTrayIcon(true) allows, marks it unowned
// and deletes it.
void releaseTrayIcon();

// The balloon shown for one arrival; describe is the token description ("with label ...").
std::string connectedText(const std::string& description);

}  // namespace tovelin
