// JunctionConfig: which modules to merge and how to log, from the file beside the junction or from a text
// a host handed over with SetConfigurationStatic.
//
// A handed-over text can be sent by a web page, so it only chooses among modules that the file allows
// (the file's own LIBRARY_ entries, ALLOWED_LIBRARY_0, 1, ... and modules inside ALLOWED_FOLDER, all in
// section Cryptoki), and it never sets the log: the LOG keys are always the file's.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calllog.h"
#include "files.h"

namespace junction {

// The values of one configuration, keyed by section and name without regard to case. Lines of any length
// are read whole: a path or a comment is never split into a second line.
class ConfigReader {
 public:
  // Reads the file (a regular file of at most kMaxConfigurationBytes, opened without blocking); a file
  // that cannot be read gives a parse result of -1 and says why.
  static std::unique_ptr<ConfigReader> fromFile(const std::string& path);

  // 0 when every line was good, the number of the first bad line, -1 file not opened, -2 no memory.
  int parseError() const { return error_; }
  bool readable() const { return error_ >= 0; }
  // Why the file was not read, and whether it is missing.
  const std::string& failure() const { return failure_; }
  bool missing() const { return missing_; }
  // What is wrong with the first bad line, and how many lines were bad.
  const std::string& firstBadLine() const { return firstBad_; }
  int badLines() const { return badLines_; }
  void badLine(int line, const char* what);
  // The names of a section's keys (lower case) with the line of each one's first value.
  std::vector<std::pair<std::string, int>> keysOf(const std::string& section) const;
  // Every key given, as first written, with the lines that give it (a continuation line is no new line),
  // in the order of their first lines.
  struct KeyUse {
    std::string section;
    std::string name;
    std::vector<int> lines;
  };
  std::vector<KeyUse> keys() const;
  bool hasValue(const std::string& section, const std::string& name) const;
  // A key given twice has no value to use: neither value is taken (get gives the fallback), and
  // givenTwice names the lines.
  bool givenTwice(const std::string& section, const std::string& name) const;
  std::string get(const std::string& section, const std::string& name, const std::string& fallback) const;
  // "true", "yes", "on", "1" and "false", "no", "off", "0" in any case; anything else gives the fallback.
  bool getBoolean(const std::string& section, const std::string& name, bool fallback) const;

  // A value of a pair, from the given line; a continuation line is joined to the key's value with a
  // line feed.
  void addValue(std::string_view section, std::string_view name, std::string_view value, int line = 0,
                bool continuation = false);
  void setParseError(int error) { error_ = error; }

 private:
  struct Entry {
    KeyUse use;
    std::string value;
  };
  std::map<std::string, Entry> entries_;
  int error_ = 0;
  std::string failure_;
  bool missing_ = false;
  std::string firstBad_;
  int badLines_ = 0;
};

// Applies the line rules to a configuration held in memory: returns 0 when every line was good, else the
// number of the first bad line. Empty lines are skipped; everyLineCounts numbers them too (the file's
// form, so a number names the file's line).
int parseConfigLines(std::string_view text, ConfigReader& reader, bool everyLineCounts);
// A configuration text: empty lines are not counted.
int parseConfigText(std::string_view text, ConfigReader& reader);
std::unique_ptr<ConfigReader> parseConfigText(std::string_view text);

// Keeps a copy of the text as the configuration source until the junction is unloaded; false for null.
bool storeConfigurationText(const char* text);
// Forgets the text when the junction is unloaded.
void releaseConfigurationText();

// The junction's own file with the extension ".cfg".
std::string configurationFilePath();

// LIBRARY_0, LIBRARY_1, ... of section Cryptoki, up to the first absent key or the value "UNKNOWN". A key
// given twice names no module: its place in the list holds an empty path, as an empty value does.
std::vector<std::string> readModuleList(const ConfigReader& reader, const char* prefix = "LIBRARY_");

class JunctionConfig {
 public:
  // The configuration in force: the stored text when one was given, else the file. None when the file
  // cannot be read and no text was given.
  static std::optional<JunctionConfig> open();

  std::vector<std::string> moduleList() const { return readModuleList(*source_); }
  // Why the list's entry at this index names no module to load ("" when it names one): the key is empty
  // or given twice.
  std::string moduleEntryProblem(size_t index) const;
  // Tells what is wrong with the configuration (bad lines, modules listed but never read), once per
  // loaded junction, on standard error and in the call log: call it after the log is set up.
  void report() const;
  // The LOG keys of the file (defaults when the file is absent).
  LogSettings logSettings() const;
  // Whether the module at this path may be loaded: always for the file's own list.
  bool allows(const std::string& modulePath) const;
  bool fromText() const { return fromText_; }

 private:
  std::shared_ptr<ConfigReader> source_;
  std::shared_ptr<ConfigReader> file_;  // failed when the file cannot be read
  std::string filePath_;
  bool fromText_ = false;
};

}  // namespace junction
