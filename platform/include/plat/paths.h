// Folders a program finds by itself: its own folder and the user's application-data folder.
#pragma once

#include <string>

namespace plat {

// Folder of the running executable, without a trailing "/"; empty when it cannot be read.
std::string executableDir();

// The user's application-data folder: $HOME, where programs keep their per-user folders; empty when
// HOME is unset.
std::string appDataDir();

// The user's own settings folder: $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is set.
std::string userConfigDir();

}  // namespace plat
