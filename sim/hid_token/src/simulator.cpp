#include "hidsim/simulator.h"

#include <plat/device.h>
#include <plat/settings.h>

#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "simdev/ids.h"
#include "token.h"

namespace hidsim {

namespace {

struct KindInfo {
  Transport transport;
  const char* name;
  const char* vid;
  const char* pid;
  const char* inputReport;
  const char* outputReport;
  const char* featureReport;
};

constexpr KindInfo kKinds[] = {
    {Transport::Report1093, "hid1093", "055c", "db08", "1093", "1093", "0"},
    {Transport::Report65, "hid65", "055c", "e618", "65", "65", "0"},
    {Transport::Feature65, "feature", "e854", "1250", "65", "65", "65"},
    {Transport::Cdrom, "cdrom", "", "", "", "", ""},
};

const KindInfo& kind(Transport t) {
  for (const auto& k : kKinds)
    if (k.transport == t) return k;
  throw std::logic_error("transport");
}

bool validHex4(const std::string& v) {
  if (v.size() != 4) return false;
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct Simulator::Impl {
  struct Entry {
    std::unique_ptr<Token> token;
    std::string path;
    char drive = 0;
  };
  std::string dir;
  mutable std::mutex lock;
  std::map<std::string, Entry> tokens;
  int counter = 0;

  Entry& find(const std::string& id) {
    auto it = tokens.find(id);
    if (it == tokens.end()) throw std::out_of_range("no token " + id);
    return it->second;
  }
  const Entry& find(const std::string& id) const { return const_cast<Impl*>(this)->find(id); }
  // Tokens stay until the simulator ends, so the reference outlives the lock.
  Token& token(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock);
    return *find(id).token;
  }
};

const char* Simulator::transportName(Transport t) { return kind(t).name; }

std::optional<Transport> Simulator::transportFromName(const std::string& name) {
  for (const auto& k : kKinds)
    if (name == k.name) return k.transport;
  return std::nullopt;
}

Simulator::Simulator(std::string deviceDir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = deviceDir.empty() ? plat::deviceDir() : std::move(deviceDir);
}

Simulator::~Simulator() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (auto& [id, entry] : impl_->tokens) entry.token->unplug();
}

std::string Simulator::attach(const TokenConfig& config) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  std::string id = config.id;
  if (id.empty()) {
    do id = "hidtoken" + std::to_string(++impl_->counter);
    while (impl_->tokens.count(id));
  }
  if (!simdev::validDeviceId(id)) throw std::runtime_error("bad token id: " + id);
  if (impl_->tokens.count(id)) throw std::runtime_error("token id in use: " + id);

  const KindInfo& k = kind(config.transport);
  std::string instance = config.instanceId.empty() ? simdev::instanceFor(id, 8) : config.instanceId;
  if (instance.find_first_of("#\n\r") != std::string::npos)
    throw std::runtime_error("bad instance: " + instance);
  Impl::Entry entry;
  simdev::Description desc;
  if (config.transport == Transport::Cdrom) {
    // Drive letters in use by any device of the folder, this simulator's included.
    std::set<char> used;
    for (const auto& [other, e] : impl_->tokens)
      if (e.drive) used.insert(e.drive);
    entry.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(config.driveLetter)));
    if (!entry.drive) {
      uint32_t taken = 0;
      if (plat::deviceDir() == impl_->dir) taken = plat::removableDriveMask() | plat::cdromDriveMask();
      entry.drive = 'R';
      while (entry.drive < 'Z' && (used.count(entry.drive) || (taken & (1u << (entry.drive - 'A')))))
        ++entry.drive;
    }
    if (entry.drive < 'A' || entry.drive > 'Z') throw std::runtime_error("bad drive letter");
    entry.path = "\\\\?\\usbstor#cdrom&ven_tovelin&prod_tr5400&rev_1.00#" + instance + "#" +
                 plat::kCdromInterfaceClass;
    desc = {{"kind", "disk"},
            {"class", plat::kCdromInterfaceClass},
            {"path", entry.path},
            {"device_number", std::to_string(100 + (entry.drive - 'A'))},
            {"drive", std::string(1, entry.drive)}};
  } else {
    std::string vid = config.vid.empty() ? k.vid : lower(config.vid);
    std::string pid = config.pid.empty() ? k.pid : lower(config.pid);
    if (!validHex4(vid) || !validHex4(pid)) throw std::runtime_error("bad vid or pid");
    entry.path = "\\\\?\\hid#vid_" + vid + "&pid_" + pid + "#" + instance + "#" + plat::kHidInterfaceClass;
    desc = {{"kind", "hid"},
            {"path", entry.path},
            {"vid", vid},
            {"pid", pid},
            {"input_report", k.inputReport},
            {"output_report", k.outputReport},
            {"feature_report", k.featureReport}};
  }
  entry.token = std::make_unique<Token>(config, impl_->dir, id, std::move(desc));
  entry.token->plug();
  impl_->tokens.emplace(id, std::move(entry));
  return id;
}

void Simulator::unplug(const std::string& id) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->find(id).token->unplug();
}

void Simulator::plug(const std::string& id) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->find(id).token->plug();
}

bool Simulator::isPlugged(const std::string& id) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->find(id).token->plugged();
}

std::vector<std::string> Simulator::ids() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  std::vector<std::string> out;
  for (const auto& [id, entry] : impl_->tokens) out.push_back(id);
  return out;
}

const std::string& Simulator::deviceDir() const { return impl_->dir; }

std::string Simulator::interfacePath(const std::string& id) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->find(id).path;
}

Transport Simulator::transport(const std::string& id) const { return impl_->token(id).transport(); }

char Simulator::driveLetter(const std::string& id) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->find(id).drive;
}

void Simulator::withFirmware(const std::string& id, const std::function<void(Firmware&)>& fn) {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  fn(*token.firmware);
}

void Simulator::setFaults(const std::string& id, const FaultPlan& faults) {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  token.faults = faults;
}

std::vector<RequestRecord> Simulator::requests(const std::string& id) const {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  return {token.log.begin(), token.log.end()};
}

std::vector<DirectRecord> Simulator::directRequests(const std::string& id) const {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  return {token.directLog.begin(), token.directLog.end()};
}

void Simulator::clearRequests(const std::string& id) {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  token.log.clear();
  token.directLog.clear();
}

bool Simulator::interleavingSeen(const std::string& id) const {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  return token.interleavingSeen;
}

}  // namespace hidsim
