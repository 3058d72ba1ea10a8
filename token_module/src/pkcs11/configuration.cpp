#include "configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "device_window.h"
#include "forever.h"
#include "module.h"
#include "plat/dynload.h"
#include "service_log.h"
#include "slot_table.h"
#include "token_cache.h"

namespace po = boost::program_options;

namespace tovelin11 {
namespace {

// Opens the file for reading and writing, creating it when missing.
bool canOpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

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

  const std::string path = configurationPath(modulePath());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    tovelin::notificationsEnabled = true;
    return;
  }
  po::variables_map vm;
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("unreadable");
    po::store(po::parse_config_file(in, options, false), vm);
    po::notify(vm);
  } catch (const std::exception&) {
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
    if (vm.count("logging.path")) {
      const std::string logPath = vm["logging.path"].as<std::string>();
      attached = canOpenFile(logPath) && tovelin::setupLogFile(logPath);
    }
    if (!attached) attached = canOpenFile("tovelin11.log") && tovelin::setupLogFile("tovelin11.log");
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
      if (!known) tovelin::loggingOn = false;
    }
  }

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
