// File copies as the Windows setup code makes them, with the stand-in of a sharing violation.
//
// Windows refuses to overwrite a file that a running process holds open (a loaded DLL); Linux would let
// the write through and corrupt the mapping. Here a target that another running process has open or
// mapped counts as in use: the copy fails with kFileInUse and leaves it alone. Other targets are
// replaced by writing a temporary file beside them and renaming it over the target, so a link at the
// target's place is replaced, never followed.
#pragma once

#include <cerrno>
#include <string>

namespace plat {

// The error of a copy onto a target that is in use.
constexpr int kFileInUse = EBUSY;

// True when a running process other than this one has the regular file open or mapped.
bool isFileInUse(const std::string& path);

// Copies the regular file src to dst, replacing dst, with src's permission bits. 0 or an errno value
// (kFileInUse as above; EISDIR when dst is a folder; EINVAL when src is not a regular file).
int copyFileReplace(const std::string& src, const std::string& dst);

}  // namespace plat
