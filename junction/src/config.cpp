#include "config.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <new>

#include "paths.h"
#include "plat/dynload.h"

namespace junction {
namespace {

// Section and key names are kept to this length, as the line rules have always done.
constexpr size_t kMaxName = 49;

struct StoredText {
  std::mutex lock;
  bool given = false;
  std::string text;
};

StoredText* theText = new StoredText;

StoredText& storedText() { return *theText; }

bool readable(const ConfigReader* r) { return r && r->readable(); }

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view rstrip(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view lskip(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Position of the first c at or after from, or of a ";" that follows white space; s.size() when neither.
// c 0 looks for the comment only.
size_t findCharOrComment(std::string_view s, size_t from, char c) {
  bool wasSpace = false;
  for (size_t i = from; i < s.size(); ++i) {
    if ((c && s[i] == c) || (wasSpace && s[i] == ';')) return i;
    wasSpace = isSpace(s[i]);
  }
  return s.size();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string key(std::string_view section, std::string_view name) {
  return lower(section) + "=" + lower(name);
}

// Told once per loaded junction: without its file the junction loads nothing of its own accord.
void reportMissingFile(const std::string& path, bool textGiven) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (textGiven)
      std::fprintf(stderr,
                   "Pkcs11-Junction: no configuration file %s: a configuration text may name no module, and "
                   "the call log goes beside the host program; create the file to allow modules\n",
                   path.c_str());
    else
      std::fprintf(stderr,
                   "Pkcs11-Junction: no configuration file %s: no module is loaded and every start-up fails "
                   "with CKR_GENERAL_ERROR; name modules there as LIBRARY_0=<path> under [Cryptoki]\n",
                   path.c_str());
  });
}

// The owner of the junction's own file, who may change what the junction does anyway.
uid_t ownerOfJunctionFile() {
  struct stat st {};
  const std::string self = plat::modulePathOf(reinterpret_cast<const void*>(&configurationFilePath));
  return ::stat(self.c_str(), &st) == 0 ? st.st_uid : 0;
}

}  // namespace

bool ConfigReader::hasValue(const std::string& section, const std::string& name) const {
  return entries_.count(key(section, name)) != 0;
}

bool ConfigReader::givenTwice(const std::string& section, const std::string& name) const {
  auto it = entries_.find(key(section, name));
  return it != entries_.end() && it->second.use.lines.size() > 1;
}

std::string ConfigReader::get(const std::string& section, const std::string& name,
                              const std::string& fallback) const {
  auto it = entries_.find(key(section, name));
  return it == entries_.end() || it->second.use.lines.size() > 1 ? fallback : it->second.value;
}

bool ConfigReader::getBoolean(const std::string& section, const std::string& name, bool fallback) const {
  const std::string v = lower(get(section, name, ""));
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  return fallback;
}

void ConfigReader::addValue(std::string_view section, std::string_view name, std::string_view value, int line,
                            bool continuation) {
  Entry& e = entries_[key(section, name)];
  if (e.use.lines.empty()) {
    e.use.section = std::string(section);
    e.use.name = std::string(name);
  }
  // A continuation of a name cut to its longest form may be the first value that name gets.
  if (!continuation || e.use.lines.empty()) e.use.lines.push_back(line);
  if (!e.value.empty()) e.value += '\n';
  e.value += value;
}

void ConfigReader::badLine(int line, const char* what) {
  if (badLines_++ == 0) firstBad_ = "line " + std::to_string(line) + ": " + what;
}

std::vector<std::pair<std::string, int>> ConfigReader::keysOf(const std::string& section) const {
  std::vector<std::pair<std::string, int>> keys;
  const std::string prefix = lower(section) + "=";
  for (auto it = entries_.lower_bound(prefix);
       it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    keys.emplace_back(it->first.substr(prefix.size()), it->second.use.lines.front());
  return keys;
}

std::vector<ConfigReader::KeyUse> ConfigReader::keys() const {
  std::vector<KeyUse> all;
  for (const auto& [k, e] : entries_) all.push_back(e.use);
  std::stable_sort(all.begin(), all.end(),
                   [](const KeyUse& a, const KeyUse& b) { return a.lines.front() < b.lines.front(); });
  return all;
}

std::unique_ptr<ConfigReader> ConfigReader::fromFile(const std::string& path) {
  auto reader = std::make_unique<ConfigReader>();
  FileText file = readConfigurationFile(path, kMaxConfigurationBytes, ownerOfJunctionFile());
  if (!file.problem.empty()) {
    reader->setParseError(-1);
    reader->failure_ = std::move(file.problem);
    reader->missing_ = file.missing;
    return reader;
  }
  reader->setParseError(parseConfigLines(file.text, *reader, true));
  return reader;
}

int parseConfigLines(std::string_view text, ConfigReader& reader, bool everyLineCounts) {
  std::string section;
  std::string prevName;
  int lineno = 0;
  int error = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      if (everyLineCounts) ++lineno;
      continue;
    }
    ++lineno;
    // A line ends at a NUL byte, as a C string would.
    line = line.substr(0, line.find('\0'));
    if (lineno == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    line = rstrip(line);
    const std::string_view start = lskip(line);
    const bool indented = start.size() < line.size();
    if (start.empty() || start[0] == ';' || start[0] == '#') continue;
    const auto bad = [&](const char* what) {
      if (!error) error = lineno;
      reader.badLine(lineno, what);
    };
    // Lines that end with a carriage return alone run together into one.
    if (start.find('\r') != std::string_view::npos) {
      bad("a carriage return inside the line (lines end with a line feed)");
      continue;
    }
    if (!prevName.empty() && indented) {
      // Continuation of the previous key's value.
      reader.addValue(section, prevName, start, lineno, true);
      continue;
    }
    if (start[0] == '[') {
      const size_t close = findCharOrComment(start, 1, ']');
      if (close < start.size() && start[close] == ']') {
        section = std::string(start.substr(1, close - 1).substr(0, kMaxName));
        prevName.clear();
      } else {
        bad("a section header without its closing \"]\"");
      }
      continue;
    }
    size_t sep = findCharOrComment(start, 0, '=');
    if (sep == start.size() || start[sep] != '=') sep = findCharOrComment(start, 0, ':');
    if (sep == start.size() || (start[sep] != '=' && start[sep] != ':')) {
      bad("neither a section header nor a KEY=value pair");
      continue;
    }
    const std::string_view name = rstrip(start.substr(0, sep));
    std::string_view value = lskip(start.substr(sep + 1));
    value = rstrip(value.substr(0, findCharOrComment(value, 0, 0)));
    prevName = std::string(name.substr(0, kMaxName));
    reader.addValue(section, name, value, lineno);
  }
  return error;
}

int parseConfigText(std::string_view text, ConfigReader& reader) {
  try {
    return parseConfigLines(text, reader, false);
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

std::unique_ptr<ConfigReader> parseConfigText(std::string_view text) {
  auto reader = std::make_unique<ConfigReader>();
  reader->setParseError(parseConfigText(text, *reader));
  return reader;
}

void releaseConfigurationText() {
  delete theText;
  theText = nullptr;
}

bool storeConfigurationText(const char* text) {
  if (!text) return false;
  StoredText& s = storedText();
  std::lock_guard<std::mutex> g(s.lock);
  s.text = text;
  s.given = true;
  return true;
}

std::string configurationFilePath() {
  return pathWithoutExtension(plat::modulePathOf(reinterpret_cast<const void*>(&configurationFilePath))) +
         ".cfg";
}

std::vector<std::string> readModuleList(const ConfigReader& reader, const char* prefix) {
  std::vector<std::string> paths;
  for (int i = 0;; ++i) {
    const std::string name = prefix + std::to_string(i);
    if (!reader.hasValue("Cryptoki", name)) break;
    if (reader.givenTwice("Cryptoki", name)) {
      paths.emplace_back();
      continue;
    }
    std::string value = reader.get("Cryptoki", name, "UNKNOWN");
    if (value == "UNKNOWN") break;
    paths.push_back(std::move(value));
  }
  return paths;
}

std::string JunctionConfig::moduleEntryProblem(size_t index) const {
  const std::string name = "LIBRARY_" + std::to_string(index);
  if (source_->givenTwice("Cryptoki", name)) return name + " is given twice";
  if (source_->hasValue("Cryptoki", name) && source_->get("Cryptoki", name, "UNKNOWN").empty())
    return name + " is empty";
  return std::string();
}

std::optional<JunctionConfig> JunctionConfig::open() {
  JunctionConfig c;
  c.filePath_ = configurationFilePath();
  c.file_ = ConfigReader::fromFile(c.filePath_);
  {
    StoredText& s = storedText();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.given) {
      c.source_ = parseConfigText(s.text);
      c.fromText_ = true;
    }
  }
  if (!readable(c.file_.get())) {
    if (c.file_->missing()) {
      reportMissingFile(c.filePath_, c.fromText_);
    } else if (!c.fromText_) {
      reportProblem(c.filePath_ + ": " + c.file_->failure() + "; not read, so no module is loaded");
      return std::nullopt;
    }
  }
  if (!c.fromText_) {
    if (!readable(c.file_.get())) return std::nullopt;
    c.source_ = c.file_;
  }
  return c;
}

namespace {

// Says what is wrong with the lines of one configuration.
void reportBadLines(const std::string& name, const ConfigReader& r) {
  if (r.badLines() == 0) return;
  std::string text = name + " " + r.firstBadLine() + "; the line is not used";
  if (r.badLines() == 2) text += " (and 1 more bad line)";
  if (r.badLines() > 2) text += " (and " + std::to_string(r.badLines() - 1) + " more bad lines)";
  reportProblem(text);
}

// Says which LIBRARY_ keys the module list never reaches, or that it names no module at all.
void reportUnreadModules(const std::string& name, const ConfigReader& r) {
  const size_t listed = readModuleList(r).size();
  const std::string end = "LIBRARY_" + std::to_string(listed);
  const char* why = r.hasValue("Cryptoki", end) ? "whose value is UNKNOWN" : "which is missing";
  bool anyKey = false;
  for (const auto& [k, line] : r.keysOf("Cryptoki")) {
    const std::string number = k.compare(0, 8, "library_") == 0 ? k.substr(8) : std::string();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    if (number.size() > 1 && number[0] == '0') continue;  // named as a key the junction does not know
    anyKey = true;
    if (number.size() < 10 && std::stoul(number) < listed) continue;
    reportProblem(name + " line " + std::to_string(line) + ": LIBRARY_" + number +
                  " is not read: the module list ends at " + end + ", " + why);
  }
  if (!anyKey) reportProblem(name + ": no module is listed (LIBRARY_0=<path> under [Cryptoki])");
}

// A key of a numbered list: the prefix and a decimal number as the list writes it (no leading zero).
bool isListKey(const std::string& lowerName, const std::string& prefix) {
  if (lowerName.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string number = lowerName.substr(prefix.size());
  return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
         (number == "0" || number[0] != '0');
}

bool isKnownKey(const std::string& section, const std::string& name) {
  const std::string s = lower(section);
  const std::string n = lower(name);
  if (s == "log") return n == "active" || n == "multi_log_file" || n == "path";
  if (s == "cryptoki")
    return n == "allowed_folder" || isListKey(n, "library_") || isListKey(n, "allowed_library_");
  return false;
}

std::string linesText(const std::vector<int>& lines) {
  std::string text = lines.size() == 1 ? "line " : "lines ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += i + 1 == lines.size() ? " and " : ", ";
    text += std::to_string(lines[i]);
  }
  return text;
}

// Says which keys the junction does not know, which are given more than once (none of their values is
// used) and which entries of the module list are empty.
void reportKeys(const std::string& name, const ConfigReader& r) {
  const size_t listed = readModuleList(r).size();
  for (const ConfigReader::KeyUse& k : r.keys()) {
    if (!isKnownKey(k.section, k.name)) {
      const std::string in =
          k.section.empty() ? std::string("outside any section") : "in [" + k.section + "]";
      reportProblem(name + " " + linesText({k.lines.front()}) + ": " + k.name + " " + in +
                    " is not a key the junction knows; the line is not used");
      continue;
    }
    const std::string where = name + " " + linesText(k.lines) + ": " + k.name;
    if (k.lines.size() > 1) {
      reportProblem(where + " is given " +
                    (k.lines.size() == 2 ? std::string("twice") : std::to_string(k.lines.size()) + " times") +
                    "; none of its values is used");
      continue;
    }
    const std::string n = lower(k.name);
    if (lower(k.section) == "cryptoki" && isListKey(n, "library_") && n.size() < 8 + 10 &&
        std::stoul(n.substr(8)) < listed && r.get(k.section, k.name, "UNKNOWN").empty())
      reportProblem(where + " is empty: it names no module");
  }
}

}  // namespace

void JunctionConfig::report() const {
  if (readable(file_.get())) {
    reportBadLines(filePath_, *file_);
    reportKeys(filePath_, *file_);
  } else if (!file_->missing())
    reportProblem(filePath_ + ": " + file_->failure() +
                  "; not read, so a configuration text may name no module");
  const std::string sourceName = fromText_ ? std::string("the configuration text") : filePath_;
  if (fromText_) {
    reportBadLines(sourceName, *source_);
    reportKeys(sourceName, *source_);
  }
  reportUnreadModules(sourceName, *source_);
}

LogSettings JunctionConfig::logSettings() const {
  LogSettings s;
  if (!readable(file_.get())) return s;
  s.active = file_->getBoolean("LOG", "ACTIVE", true);
  s.multiLogFile = file_->getBoolean("LOG", "MULTI_LOG_FILE", false);
  if (s.active) s.path = file_->get("LOG", "PATH", "");
  return s;
}

bool JunctionConfig::allows(const std::string& modulePath) const {
  if (!fromText_) return true;
  if (!readable(file_.get())) return false;
  const std::string real = realPath(modulePath);
  if (real.empty()) return false;
  for (const char* prefix : {"LIBRARY_", "ALLOWED_LIBRARY_"})
    for (const std::string& allowed : readModuleList(*file_, prefix))
      if (realPath(allowed) == real) return true;
  const std::string folder = file_->get("Cryptoki", "ALLOWED_FOLDER", "");
  if (!folder.empty()) {
    const std::string realFolder = realPath(folder);
    if (!realFolder.empty() && real.compare(0, realFolder.size() + 1, realFolder + "/") == 0) return true;
  }
  return false;
}

}  // namespace junction
