// What the named-object kinds of the platform share with objectlife.cpp beyond plat/objectlife.h.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The path an object of this user would have in its own folder in base, when that folder exists
// (it is not made); empty otherwise.
std::string existingOwnPath(const std::string& base, const std::string& windowsName);

// The folders where this user's objects of a prefix may lie: its own folders that exist, then /dev/shm
// and the lock folder themselves.
std::vector<std::string> objectFolders(const std::string& prefix);

}  // namespace plat
