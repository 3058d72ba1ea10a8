// Settings taken from the environment. Each is read here and nowhere else.
#pragma once
#include <optional>
#include <string>

namespace plat {

// Prefix of every named object, lock and shared section (VELMORIN_IPC_PREFIX), so parallel tests never meet.
std::string ipcPrefix();
// Folder where simulated tokens appear (VELMORIN_DEVICE_DIR).
std::string deviceDir();
// Extra file that receives every event-log record (VELMORIN_EVENTLOG_FILE); empty when unset.
std::string eventLogFile();
// Root of the registry stand-in (VELMORIN_REGISTRY_DIR).
std::string registryDir();
// What the Windows code calls the system directory (VELMORIN_SYSTEM_DIR); by default a folder of this
// system's own, /var/lib/velmorin/system, so that the setup tools never write into another package's.
std::string systemDir();
// OpenSSL's own engines folder, where the outside engine is looked for after the system directory.
std::string opensslEnginesDir();
// File of prepared dialog answers (VELMORIN_DIALOG_SCRIPT); empty when dialogs are shown.
std::string dialogScript();
// Whether a window can be shown: QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY is set and not empty
// (without one Qt aborts the process).
bool displayNamed();
// Folder of the named-pipe sockets (VELMORIN_PIPE_DIR); root-owned /run/velmorin/pipes by default.
std::string pipeDir();
// Folder that stands for drive C of the kernel stand-in (VELMORIN_DRIVE_DIR): the card image and the
// trace folder "tovelin" lie in it.
std::string driveDir();

// Maps a Windows-style kernel object name ("Global\\X", "Local\\X" or a bare "X") to a POSIX name
// usable as a file name: "/velmorin." followed by the prefix, the scope ("g." or "l.") and the name, in
// which "/", "\\", "%" and control characters are escaped as "%XX" (so distinct names stay distinct).
// Names too long for the system are shortened with a digest of the full name, so they stay distinct.
std::string objectName(const std::string& windowsName);
// A prefix as object file names carry it (escaped as objectName() escapes names).
std::string objectPrefix(const std::string& prefix = ipcPrefix());

}  // namespace plat
