// What the named-object kinds of the platform share with objectlife.cpp beyond plat/objectlife.h.
#pragma once

#include <string>
#include <vector>

namespace plat {

// What each kind adds to the mapped name of its file in the user's folder: the lock folder and /dev/shm
// may be one folder, and no two kinds end alike, so that a name and a kind give one file and no other
// name of another kind gives it ("Global\\A" as a lock and "Global\\A.lock" as memory do not meet).
inline constexpr const char* kLockSuffix = ".lock";
inline constexpr const char* kMutexSuffix = ".mutex";
inline constexpr const char* kMemorySuffix = ".mem";

// The path an object of this user of that kind would have in its own folder in base, when that
// folder exists (it is not made); empty otherwise.
std::string existingOwnPath(const std::string& base, const std::string& windowsName, const char* kindSuffix);

// The folders where this user's objects of a prefix lie: its own folders that exist.
std::vector<std::string> ownObjectFolders(const std::string& prefix);

}  // namespace plat
