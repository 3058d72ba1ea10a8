#include "configuration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_window.h"
#include "forever.h"
#include "module.h"
#include "plat/dynload.h"
#include "plat/filetext.h"
#include "service_log.h"
#include "slot_table.h"
#include "token_cache.h"

namespace po = boost::program_options;

namespace tovelin11 {
namespace {

// The options file is small; a larger one is no options file.
constexpr size_t kMaxOptionsBytes = 64 * 1024;

// A line for the host's user on standard error (the log may be what the line is about).
void say(const std::string& line) { std::fprintf(stderr, "tovelin11: %s\n", line.c_str()); }

struct LevelWord {
  const char* word;
  int priority;
};
constexpr LevelWord kLevels[] = {{"emerg", 0},    {"fatal", 0},   {"alert", 100},
                                 {"crit", 200},   {"error", 300}, {"warn", 400},
                                 {"notice", 500}, {"info", 600},  {"debug", 700}};

struct MaintenanceHolder {
  std::mutex lock;
  MaintenanceSettings settings;
};
MaintenanceHolder& maintenance() {
  static tovelin::Forever<MaintenanceHolder> holder;
  return holder.get();
}

void setMaintenance(MaintenanceSettings m) {
  std::lock_guard<std::mutex> g(maintenance().lock);
  maintenance().settings = std::move(m);
}

std::string trimmed(const std::string& s) {
  const size_t from = s.find_first_not_of(" \t\r");
  if (from == std::string::npos) return std::string();
  return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

// The options file without the settings that the table does not know, line for line (so the parser's
// own complaints keep their place); each one left out is named on standard error, by file, line and
// name, and in *ignored for the log. The other settings apply: a name this module does not know (a
// typo, an option of another version) does not take the log or the cache the file asks for away.
std::istringstream knownSettings(std::istream& in, const po::options_description& options,
                                 const std::string& path, std::vector<std::string>* ignored) {
  std::string text, line, section;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string bare = trimmed(line.substr(0, line.find('#')));
    const size_t eq = bare.find('=');
    if (bare.size() > 1 && bare.front() == '[' && bare.back() == ']') {
      section = trimmed(bare.substr(1, bare.size() - 2)) + ".";
    } else if (eq != std::string::npos && eq > 0) {
      const std::string name = section + trimmed(bare.substr(0, eq));
      if (!options.find_nothrow(name, false)) {
        char said[1024];
        std::snprintf(said, sizeof said, "%s line %d: unknown setting \"%s\" ignored; the others apply",
                      path.c_str(), number, name.c_str());
        say(said);
        ignored->push_back(said);
        line.clear();
      }
    }
    text += line + "\n";
  }
  return std::istringstream(text);
}

// The log that a missing or unusable logging.path falls back to, in the host's current folder.
constexpr const char* kFallbackLog = "tovelin11.log";

std::string currentFolder() {
  char here[4096];
  return ::getcwd(here, sizeof here) ? std::string(here) : std::string(".");
}

}  // namespace

MaintenanceSettings maintenanceSettings() {
  std::lock_guard<std::mutex> g(maintenance().lock);
  return maintenance().settings;
}

std::string modulePath() { return plat::modulePathOf(reinterpret_cast<const void*>(&configurationPath)); }

std::string configurationPath(const std::string& modulePath) {
  std::string path = modulePath.substr(0, 600);
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // Only a dot in the file name starts an extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path + ".cfg";
}

void readConfiguration() {
  po::options_description options("Allowed options");
  options.add_options()("caching.enable", po::value<bool>()->default_value(false),
                        "enable/disable to cache some token values")(
      "caching.readallobjectsfromcache", po::value<bool>()->default_value(false), "")(
      "logging.enable", po::value<bool>()->default_value(true), "")(
      "logging.path", po::value<std::string>(), "logging path")("logging.level", po::value<std::string>(),
                                                                "logging level")(
      "Notification.enable", po::value<bool>()->default_value(true), "enable/disable notification")(
      "maintenance.unlockvalue", po::value<std::string>(), "SO PIN unlock value")(
      "maintenance.sopin", po::value<std::string>(), "SO PIN of a re-initialised token");

  setMaintenance(MaintenanceSettings());

  const std::string self = modulePath();
  const std::string path = configurationPath(self);
  // What the file says decides where the host appends its log and how the token is recovered: only
  // who could change the module itself may change it.
  struct stat moduleStatus {};
  const uid_t moduleOwner = ::stat(self.c_str(), &moduleStatus) == 0 ? moduleStatus.st_uid : 0;
  plat::FileText file = plat::readFileText(path, kMaxOptionsBytes, plat::changedOnlyByTrusted(moduleOwner));
  if (file.fault == plat::FileText::Fault::CannotOpen && file.error == ENOENT) {
    tovelin::notificationsEnabled = true;
    return;
  }
  if (file.fault != plat::FileText::Fault::None) {
    std::string why;
    switch (file.fault) {
      case plat::FileText::Fault::NotRegular:
        why = "not a regular file (" + plat::fileKind(file.status.st_mode) + ")";
        break;
      case plat::FileText::Fault::Refused:
        why = file.refusal;
        break;
      case plat::FileText::Fault::TooLarge:
        why = "larger than " + std::to_string(kMaxOptionsBytes) + " bytes";
        break;
      default:
        why = std::string("cannot be read: ") + std::strerror(file.error);
        break;
    }
    say(path + ": " + why + "; the file is not used, the built-in settings stand");
    tovelin::notificationsEnabled = true;
    return;
  }
  po::variables_map vm;
  std::vector<std::string> ignored;
  try {
    std::istringstream in(file.text);
    std::istringstream known = knownSettings(in, options, path, &ignored);
    po::store(po::parse_config_file(known, options, false), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    // Not a setting this module does not know, but a file the parser refuses (a line that is no
    // setting, a value of the wrong kind): nothing of it is used.
    say(path + ": " + e.what() + "; the file is not used");
    tovelin::notificationsEnabled = true;
    return;
  }

  if (vm["caching.enable"].as<bool>()) {
    tovelin::theCache().alloc(tovelin::isFirstProcess);
    cachingReadAllObjects = vm["caching.readallobjectsfromcache"].as<bool>();
  } else {
    // A cache mapped by an earlier initialisation must not outlive a file that turned it off.
    tovelin::theCache().release();
    cachingReadAllObjects = false;
    TLOG_WARN("caching disabled");
  }

  if (vm["logging.enable"].as<bool>()) {
    bool attached = false;
    std::string why;
    if (vm.count("logging.path")) {
      const std::string logPath = vm["logging.path"].as<std::string>();
      attached = tovelin::setupLogFile(logPath, &why);
      if (!attached) why = "the log " + logPath + " cannot be used: " + why;
    }
    if (!attached) {
      std::string fallbackWhy;
      attached = tovelin::setupLogFile(kFallbackLog, &fallbackWhy);
      // Only a path that was asked for is worth a line when its fallback serves.
      if (!why.empty())
        say(path + ": " + why +
            (attached
                 ? "; the log goes to " + currentFolder() + "/" + kFallbackLog
                 : "; nor can " + currentFolder() + "/" + kFallbackLog + " (" + fallbackWhy + "): no log"));
      else if (!attached)
        say(path + ": the log " + currentFolder() + "/" + kFallbackLog + " cannot be used: " + fallbackWhy +
            "; no log");
    }
    if (!attached) tovelin::loggingOn = false;
    if (vm.count("logging.level") && tovelin::loggingOn) {
      const std::string word = vm["logging.level"].as<std::string>();
      bool known = false;
      for (const auto& l : kLevels)
        if (word == l.word) {
          tovelin::setLogPriority(l.priority);
          known = true;
          break;
        }
      if (!known) {
        tovelin::closeLog();
        std::string words;
        for (const auto& l : kLevels) words += std::string(words.empty() ? "" : ", ") + l.word;
        say(path + ": logging.level \"" + word + "\" is none of " + words + "; no log");
      }
    }
  }

  for (const std::string& line : ignored) TLOG_WARN("%s", line.c_str());

  MaintenanceSettings maintenance;
  if (vm.count("maintenance.unlockvalue")) {
    try {
      maintenance.unlockValue =
          static_cast<uint32_t>(std::stoul(vm["maintenance.unlockvalue"].as<std::string>(), nullptr, 0));
    } catch (const std::exception&) {
      TLOG_WARN("maintenance.unlockvalue is not a number");
    }
  }
  if (vm.count("maintenance.sopin")) maintenance.reinitSoPin = vm["maintenance.sopin"].as<std::string>();
  setMaintenance(std::move(maintenance));

  tovelin::notificationsEnabled = vm["Notification.enable"].as<bool>();
  TLOG_DEBUG(" notificationActivated = %d", tovelin::notificationsEnabled ? 1 : 0);
}

}  // namespace tovelin11
