// The library's configuration file: "<library name>.cfg" beside the library, read into one
// process-wide list of key and value entries.
#pragma once
#include <string>
#include <vector>

namespace kmtvxe {

struct ConfigEntry {
  std::string key;
  std::string value;
  bool comment = false;
  bool section = false;
};

// Reads a configuration file into the process-wide list. A non-empty path replaces the remembered one.
// 0 read to the end, 672 no path or cannot open, 674 a value without an opening quote.
int readConfigFile(const std::string& path);
// Lookup in the list: exact key match gives 0 and its value; keys that merely contain the given key
// append their values (";"-separated) and the result is 673.
int getConfigValue(const std::string& key, std::string& out);
const std::vector<ConfigEntry>& configEntries();

// Own file path of the library, its folder (with trailing "/") and a module's configuration path.
std::string libraryPath();
std::string libraryDir();
std::string configPathFor(const std::string& modulePath);

// The path names a regular file this process may open for reading (checked on the opened file).
bool isFileReadable(const std::string& path);

}  // namespace kmtvxe
