// What the named-object kinds of the platform share with objectlife.cpp beyond plat/objectlife.h.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The path an object of this user would have in its own folder in base, when that folder exists
// (it is not made); empty otherwise.
std::string existingOwnPath(const std::string& base, const std::string& windowsName);

// The folders where this user's objects of a prefix lie: its own folders that exist.
std::vector<std::string> ownObjectFolders(const std::string& prefix);

}  // namespace plat
