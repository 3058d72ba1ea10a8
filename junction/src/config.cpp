#include "config.h"

#include <limits.h>
#include <stdlib.h>

#include <mutex>

#include "paths.h"
#include "plat/dynload.h"

namespace junction {
namespace {

struct StoredText {
  std::mutex lock;
  bool given = false;
  std::string text;
};

StoredText* theText = new StoredText;

StoredText& storedText() { return *theText; }

bool readable(const INIReader* r) { return r && r->ParseError() >= 0; }

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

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

std::unique_ptr<INIReader> parseConfigText(const std::string& text) {
  return std::make_unique<INIReader>(text.c_str(), text.size());
}

std::vector<std::string> readModuleList(const INIReader& reader, const char* prefix) {
  std::vector<std::string> paths;
  for (int i = 0;; ++i) {
    const std::string key = prefix + std::to_string(i);
    if (!reader.HasValue("Cryptoki", key)) break;
    std::string value = reader.Get("Cryptoki", key, "UNKNOWN");
    if (value == "UNKNOWN") break;
    paths.push_back(std::move(value));
  }
  return paths;
}

std::optional<JunctionConfig> JunctionConfig::open() {
  JunctionConfig c;
  c.file_ = std::make_shared<INIReader>(configurationFilePath());
  {
    StoredText& s = storedText();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.given) {
      c.source_ = parseConfigText(s.text);
      c.fromText_ = true;
    }
  }
  if (!c.fromText_) {
    if (!readable(c.file_.get())) return std::nullopt;
    c.source_ = c.file_;
  }
  return c;
}

LogSettings JunctionConfig::logSettings() const {
  LogSettings s;
  if (!readable(file_.get())) return s;
  s.active = file_->GetBoolean("LOG", "ACTIVE", true);
  s.multiLogFile = file_->GetBoolean("LOG", "MULTI_LOG_FILE", false);
  if (s.active) s.path = file_->Get("LOG", "PATH", "");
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
  const std::string folder = file_->Get("Cryptoki", "ALLOWED_FOLDER", "");
  if (!folder.empty()) {
    const std::string realFolder = realPath(folder);
    if (!realFolder.empty() && real.compare(0, realFolder.size() + 1, realFolder + "/") == 0) return true;
  }
  return false;
}

}  // namespace junction
