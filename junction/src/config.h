// JunctionConfig: which modules to merge and how to log, from the file beside the junction or from a text
// a host handed over with SetConfigurationStatic.
//
// A handed-over text can be sent by a web page, so it only chooses among modules that the file allows
// (the file's own LIBRARY_ entries, ALLOWED_LIBRARY_0, 1, ... and modules inside ALLOWED_FOLDER, all in
// section Cryptoki), and it never sets the log: the LOG keys are always the file's.
#pragma once
#include <INIReader.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calllog.h"

namespace junction {

// Keeps a copy of the text as the configuration source until the junction is unloaded; false for null.
bool storeConfigurationText(const char* text);
// Forgets the text when the junction is unloaded.
void releaseConfigurationText();

// The junction's own file with the extension ".cfg".
std::string configurationFilePath();

// Parses a configuration text held in memory with the same line rules as the file.
std::unique_ptr<INIReader> parseConfigText(const std::string& text);

// LIBRARY_0, LIBRARY_1, ... of section Cryptoki, up to the first absent key or the value "UNKNOWN".
std::vector<std::string> readModuleList(const INIReader& reader, const char* prefix = "LIBRARY_");

class JunctionConfig {
 public:
  // The configuration in force: the stored text when one was given, else the file. None when the file
  // cannot be read and no text was given.
  static std::optional<JunctionConfig> open();

  std::vector<std::string> moduleList() const { return readModuleList(*source_); }
  // The LOG keys of the file (defaults when the file is absent).
  LogSettings logSettings() const;
  // Whether the module at this path may be loaded: always for the file's own list.
  bool allows(const std::string& modulePath) const;
  bool fromText() const { return fromText_; }

 private:
  std::shared_ptr<INIReader> source_;
  std::shared_ptr<INIReader> file_;  // null or failed when the file cannot be read
  bool fromText_ = false;
};

}  // namespace junction
