// Virtual reader installer: copies the export driver into the drivers folder, creates up to four
// root-enumerated virtual reader devices with their driver package and installs the minidriver's
// package for the four virtual card IDs. Progress and failures go to the event log.
#pragma once

#include <cstdint>
#include <string>

namespace installer {

// Results of the reader and minidriver steps, and the program's exit codes.
enum Result : int { kDone = 0, kRestart = 1, kFailed = 2, kFourReaders = 4 };

constexpr int kMaxReaders = 4;

enum class EventKind { Error, Information };

// Writes one event-log record; other kinds write nothing.
void reportInstallerEvent(EventKind kind, const std::string& text);
void reportInstallerEvent(EventKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// 0 or the errno value of the copy.
int copyVscDriver(const std::string& programDir);
int countVirtualReaders();
int installVirtualReaders(const std::string& programDir);
int updateReaderDriver(const std::string& programDir);
int installMinidriverInf(const std::string& programDir);
int updateMinidriverDevice(const std::string& programDir, int index);

// The whole run; returns the exit code.
int run();

}  // namespace installer
