/*
 * Creates simulated tokens, plugs and unplugs them, and lets the caller inspect or change them
 * while they serve requests. The registry keeps the tokens by id; attach builds a token with its
 * device description, and the plug and path calls pass straight to the registry. Access to a
 * token's state, faults or log takes that token's lock, the one its request handling also holds,
 * so a call waits for a command in progress to finish.
 */
#include "tovsim/simulator.h"

#include "token.h"

#include <cctype>
#include <mutex>
#include <stdexcept>

#include "simdev/ids.h"
#include "simdev/registry.h"

namespace tovsim {

namespace {

constexpr const char* kHidClass = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const char* kDiskClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

}  // namespace

struct Simulator::Impl {
  explicit Impl(std::string deviceDir) : tokens(std::move(deviceDir), "tovelin") {}
  simdev::TokenRegistry<Token> tokens;
  // The lookup is const but gives a mutable Token, so the const getters can take its mutex.
  Token& token(const std::string& id) const { return tokens.token(id); }
};

Simulator::Simulator(std::string deviceDir) : impl_(std::make_unique<Impl>(std::move(deviceDir))) {}

// Defined where Impl is complete, as unique_ptr needs that to delete it.
Simulator::~Simulator() = default;

std::string Simulator::attach(const TokenConfig& config) {
  using Registry = simdev::TokenRegistry<Token>;
  const std::string& dir = impl_->tokens.deviceDir();
  // The registry calls this with the id to use and the numbers and drives already taken, so the
  // choices below can avoid them.
  return impl_->tokens.attach(config.id, [&](const std::string& id, const Registry::InUse& inUse) {
    Registry::Entry entry;
    simdev::Description desc;
    std::string instance = config.instanceId.empty() ? simdev::instanceFor(id, 7) : config.instanceId;
    if (config.transport == Transport::Hid) {
      entry.path = "\\\\?\\hid#vid_e854&pid_1230#" + instance + "#" + kHidClass;
      desc = {{"kind", "hid"},        {"path", entry.path},    {"vid", "e854"},        {"pid", "1230"},
              {"input_report", "65"}, {"output_report", "65"}, {"feature_report", "0"}};
    } else {
      entry.deviceNumber = config.deviceNumber;
      // Zero asks for the lowest free number from 1 up: with 1 and 2 taken it gives 3. A given
      // number is used as it is.
      if (!entry.deviceNumber) {
        entry.deviceNumber = 1;
        while (inUse.deviceNumbers.count(entry.deviceNumber)) ++entry.deviceNumber;
      }
      entry.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(config.driveLetter)));
      if (!entry.drive) {
        // No letter was given: the search starts at E, so with E and F taken it gives G.
        entry.drive = 'E';
        while (inUse.drives.count(entry.drive) && entry.drive < 'Z') ++entry.drive;
      }
      if (entry.drive < 'A' || entry.drive > 'Z') throw std::runtime_error("bad drive letter");
      entry.path = "\\\\?\\usbstor#disk&ven_velmorin&prod_token&rev_1.00#" + instance + "#" + kDiskClass;
      desc = {{"kind", "disk"},
              {"path", entry.path},
              {"device_number", std::to_string(entry.deviceNumber)},
              {"drive", std::string(1, entry.drive)}};
    }
    desc.emplace_back("serial", config.serial);
    entry.token = std::make_unique<Token>(config, dir, id, std::move(desc));
    return entry;
  });
}

void Simulator::unplug(const std::string& id) { impl_->tokens.unplug(id); }
void Simulator::plug(const std::string& id) { impl_->tokens.plug(id); }
bool Simulator::isPlugged(const std::string& id) const { return impl_->tokens.isPlugged(id); }
std::vector<std::string> Simulator::ids() const { return impl_->tokens.ids(); }
const std::string& Simulator::deviceDir() const { return impl_->tokens.deviceDir(); }
std::string Simulator::interfacePath(const std::string& id) const { return impl_->tokens.interfacePath(id); }
uint32_t Simulator::deviceNumber(const std::string& id) const { return impl_->tokens.deviceNumber(id); }
char Simulator::driveLetter(const std::string& id) const { return impl_->tokens.driveLetter(id); }

void Simulator::withToken(const std::string& id, const std::function<void(TokenState&)>& fn) {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  // fn runs under the token's lock and must not call a method here that takes it again for the
  // same token: std::mutex is not recursive, so that would deadlock.
  fn(token.state);
}

TokenState Simulator::state(const std::string& id) const {
  Token& token = impl_->token(id);
  std::lock_guard<std::mutex> guard(token.lock());
  // A copy made under the lock, so the caller can read it while the token goes on working.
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
