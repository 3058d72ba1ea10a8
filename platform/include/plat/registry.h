// Registry stand-in: keys are folders under plat::registryDir(), values live in one file per key.
//
// Layout: <root>/<hive folder>/<key>/<subkey>/... where the hive folder is "HKEY_LOCAL_MACHINE" or
// "HKEY_CURRENT_USER". Key paths use backslashes ("SOFTWARE\\Vendor\\App"); names match without regard to
// ASCII case and keep the case they were created with. A key's values are in its file ".values", one
// line per value: <escaped name> TAB <escaped data> LF, where "\\" "\t" "\n" "\r" "\0" escape those bytes.
// Values are raw bytes: text without a terminating zero, multi-strings as "a\0b\0\0".
//
// A key path never leaves the root: empty components and the components ".", "..", ".values" and any
// holding "/" or a zero byte are refused (EINVAL). Errors are errno values.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plat {

enum class RegistryHive { LocalMachine, CurrentUser };

// Folder of an existing key; empty when the key is missing or its path is refused.
std::string registryKeyFolder(RegistryHive hive, const std::string& keyPath);
bool registryKeyExists(RegistryHive hive, const std::string& keyPath);
// Creates the key and its parents when missing; 0 or an errno value (EACCES when refused).
int registryCreateKey(RegistryHive hive, const std::string& keyPath, std::string* folder = nullptr);
// Removes the key with its subkeys and values; 0 or an errno value (ENOENT when missing).
int registryDeleteKey(RegistryHive hive, const std::string& keyPath);
// Names of the key's subkeys in text order; empty when the key is missing.
std::vector<std::string> registrySubkeys(RegistryHive hive, const std::string& keyPath);

// A value's bytes; nothing when the key or the value is missing.
std::optional<std::string> registryGetValue(RegistryHive hive, const std::string& keyPath,
                                            const std::string& name);
// Sets a value of an existing key, replacing one of the same name; 0 or an errno value.
int registrySetValue(RegistryHive hive, const std::string& keyPath, const std::string& name,
                     const std::string& data);

}  // namespace plat
