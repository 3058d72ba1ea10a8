// Files of the kernel stand-in: "\??\<drive>:\<name>" paths, each drive mapped to a folder (drive C to
// the VELMORIN_DRIVE_DIR setting unless a test points it elsewhere).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <map>
#include <mutex>

#include "kernel_internal.h"
#include "plat/settings.h"

namespace plat::kernel {

using namespace detail;

// ---- files

namespace {
// Guards drives. It is not recursive, so code that holds it must not call setDriveFolder or
// driveFolder.
std::mutex driveMutex;
// Keyed by lower-case letter: both accessors fold the case first, so 'C' and 'c' reach the same
// entry.
std::map<char, std::string> drives;

// "\??\c:\name" -> the drive's folder and the name; empty for anything else.
std::string hostPath(const std::wstring& name) {
  const std::wstring prefix = L"\\??\\";
  if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) return {};
  wchar_t letter = name[prefix.size()];
  if (name[prefix.size() + 1] != L':' || name[prefix.size() + 2] != L'\\') return {};
  if (!iswalpha(letter)) return {};
  std::string rest;
  for (size_t i = prefix.size() + 3; i < name.size(); ++i) {
    wchar_t c = name[i];
    // With only non-zero ASCII let through, the cast to char loses nothing and the path cannot end
    // early at an embedded zero when open() reads it as a C string.
    if (c >= 0x80 || c == 0) return {};
    rest.push_back(c == L'\\' ? '/' : static_cast<char>(c));
  }
  // No way out of the drive's folder.
  if (rest.empty() || rest.find("..") != std::string::npos) return {};
  std::string folder = driveFolder(static_cast<char>(towlower(letter)));
  if (folder.empty()) return {};
  return folder + "/" + rest;
}
}  // namespace

void setDriveFolder(char drive, const std::string& folder) {
  std::lock_guard<std::mutex> lock(driveMutex);
  drives[static_cast<char>(tolower(drive))] = folder;
}

// A folder given to setDriveFolder wins over the defaults, for drive C too. If that folder is
// empty text, hostPath gives up and names on the drive are reported as not found.
std::string driveFolder(char drive) {
  std::lock_guard<std::mutex> lock(driveMutex);
  auto d = drives.find(static_cast<char>(tolower(drive)));
  if (d != drives.end()) return d->second;
  // Drive C is the one the system uses; its folder is a setting.
  if (tolower(drive) == 'c') return driveDir();
  return std::string("/var/lib/velmorin/drive_") + static_cast<char>(tolower(drive));
}

// The status block is filled only once open() has been tried; the earlier refusals leave it
// untouched.
NTSTATUS ZwCreateFile(HANDLE* handle, ULONG access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                      LARGE_INTEGER*, ULONG, ULONG, ULONG disposition, ULONG, void*, ULONG) {
  if (!handle || !attributes || !attributes->ObjectName || !status) return STATUS_INVALID_PARAMETER;
  std::string path = hostPath(toWString(*attributes->ObjectName));
  if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  int flags = O_CLOEXEC | O_NOFOLLOW;
  bool read = access & FILE_READ_DATA, write = access & FILE_WRITE_DATA;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  // FILE_OPEN_IF alone may make the file; with other dispositions a missing file is an error.
  if (disposition == FILE_OPEN_IF) flags |= O_CREAT;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    // Failures other than a missing file count as denied access, such as the ELOOP that O_NOFOLLOW
    // gives for a symbolic link as the last component.
    status->Status = errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED;
    return status->Status;
  }
  auto& t = table();
  // Held from drawing the handle until its descriptor is entered, as newHandleLocked expects.
  std::lock_guard<std::mutex> lock(t.m);
  *handle = t.newHandleLocked();
  t.files[*handle] = fd;
  status->Status = STATUS_SUCCESS;
  status->Information = 0;
  return STATUS_SUCCESS;
}

namespace {
// The lock covers the lookup only, so slow file calls do not hold up the table; the handle has to
// stay open while its descriptor is in use.
int fileOf(HANDLE handle) {
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  auto f = t.files.find(handle);
  return f == t.files.end() ? -1 : f->second;
}
}  // namespace

NTSTATUS ZwReadFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* status, void* buffer, ULONG length,
                    LARGE_INTEGER* offset, ULONG*) {
  int fd = fileOf(handle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  // pread leaves the descriptor's position alone: without an offset each call reads from the start
  // of the file.
  ssize_t n = pread(fd, buffer, length, offset ? offset->QuadPart : 0);
  status->Information = n > 0 ? n : 0;
  // For a 10-byte file, asking for 16 bytes at 0 succeeds with Information 10; asking again at 10
  // gives end of file. Reading zero bytes is a success.
  status->Status = n < 0                    ? STATUS_IO_DEVICE_ERROR
                   : (n == 0 && length > 0) ? STATUS_END_OF_FILE
                                            : STATUS_SUCCESS;
  return status->Status;
}

NTSTATUS ZwWriteFile(HANDLE handle, HANDLE, void*, void*, IO_STATUS_BLOCK* status, const void* buffer,
                     ULONG length, LARGE_INTEGER* offset, ULONG*) {
  int fd = fileOf(handle);
  if (fd < 0) return STATUS_INVALID_HANDLE;
  ssize_t n = pwrite(fd, buffer, length, offset ? offset->QuadPart : 0);
  status->Information = n > 0 ? n : 0;
  // A short write is an error here, although Information still tells how many bytes went out.
  status->Status = n == static_cast<ssize_t>(length) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
  return status->Status;
}

}  // namespace plat::kernel
