#include "tovsim/simulator.h"

#include "token.h"

#include <plat/settings.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace tovsim {

namespace {

constexpr const char* kHidClass = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const char* kDiskClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// A stable instance part for an id, in the shape Windows gives instance ids.
std::string instanceFor(const std::string& id) {
  uint32_t h = 2166136261u;
  for (unsigned char ch : id) h = (h ^ ch) * 16777619u;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "7&%08x&0&0000", h);
  return buf;
}

bool validId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-')) return false;
  return true;
}

}  // namespace

struct Simulator::Impl {
  struct Entry {
    std::unique_ptr<Token> token;
    std::string path;
    uint32_t deviceNumber = 0;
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
  Token& token(const std::string& id) const;
};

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
    do id = "tovelin" + std::to_string(++impl_->counter);
    while (impl_->tokens.count(id));
  }
  if (!validId(id)) throw std::runtime_error("bad token id: " + id);
  if (impl_->tokens.count(id)) throw std::runtime_error("token id in use: " + id);

  Impl::Entry entry;
  simdev::Description desc;
  std::string instance = config.instanceId.empty() ? instanceFor(id) : config.instanceId;
  if (config.transport == Transport::Hid) {
    entry.path = "\\\\?\\hid#vid_e854&pid_1230#" + instance + "#" + kHidClass;
    desc = {{"kind", "hid"},        {"path", entry.path},    {"vid", "e854"},        {"pid", "1230"},
            {"input_report", "65"}, {"output_report", "65"}, {"feature_report", "0"}};
  } else {
    std::set<uint32_t> numbers;
    std::set<char> drives;
    for (const auto& [other, e] : impl_->tokens) {
      if (e.deviceNumber) numbers.insert(e.deviceNumber);
      if (e.drive) drives.insert(e.drive);
    }
    entry.deviceNumber = config.deviceNumber;
    if (!entry.deviceNumber) {
      entry.deviceNumber = 1;
      while (numbers.count(entry.deviceNumber)) ++entry.deviceNumber;
    }
    entry.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(config.driveLetter)));
    if (!entry.drive) {
      entry.drive = 'E';
      while (drives.count(entry.drive) && entry.drive < 'Z') ++entry.drive;
    }
    if (entry.drive < 'A' || entry.drive > 'Z') throw std::runtime_error("bad drive letter");
    entry.path = "\\\\?\\usbstor#disk&ven_velmorin&prod_token&rev_1.00#" + instance + "#" + kDiskClass;
    desc = {{"kind", "disk"},
            {"path", entry.path},
            {"device_number", std::to_string(entry.deviceNumber)},
            {"drive", std::string(1, entry.drive)}};
  }
  desc.emplace_back("serial", config.serial);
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

uint32_t Simulator::deviceNumber(const std::string& id) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->find(id).deviceNumber;
}

char Simulator::driveLetter(const std::string& id) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->find(id).drive;
}

Token& Simulator::Impl::token(const std::string& id) const {
  std::lock_guard<std::mutex> guard(lock);
  // Tokens stay in the map until the simulator ends, so the reference outlives the lock.
  return *const_cast<Impl*>(this)->find(id).token;
}

void Simulator::withToken(const std::string& id, const std::function<void(TokenState&)>& fn) {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  fn(token.state);
}

TokenState Simulator::state(const std::string& id) const {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  return token.state;
}

void Simulator::setFaults(const std::string& id, const FaultPlan& faults) {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  token.faults = faults;
}

FaultPlan Simulator::faults(const std::string& id) const {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  return token.faults;
}

std::vector<RequestRecord> Simulator::requests(const std::string& id) const {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  return {token.log.begin(), token.log.end()};
}

void Simulator::clearRequests(const std::string& id) {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  token.log.clear();
}

bool Simulator::interleavingSeen(const std::string& id) const {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  return token.interleavingSeen;
}

}  // namespace tovsim
