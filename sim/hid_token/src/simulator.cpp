/*
 * Attaches simulated tokens to a device folder and gives access to each by its id. attach() turns
 * a configuration into an interface path and a key-value description, then hands both to the
 * registry, inside a Token, for the id it has settled. Most other calls pass straight to the
 * registry; those that touch a token's firmware, faults or logs look the token up and hold its
 * lock for the whole access.
 */
#include "hidsim/simulator.h"

#include <plat/device.h>
#include <plat/settings.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

#include "simdev/ids.h"
#include "simdev/registry.h"
#include "token.h"

namespace hidsim {

namespace {

// The defaults of one transport. The report sizes are text because they go into the description as
// they stand.
struct KindInfo {
  Transport transport;
  const char* name;
  const char* vid;
  const char* pid;
  const char* inputReport;
  const char* outputReport;
  const char* featureReport;
};

// The CD-ROM row has a name only, as attach() builds that path and description without the other
// fields.
constexpr KindInfo kKinds[] = {
    {Transport::Report1093, "hid1093", "055c", "db08", "1093", "1093", "0"},
    {Transport::Report65, "hid65", "055c", "e618", "65", "65", "0"},
    {Transport::Feature65, "feature", "e854", "1250", "65", "65", "65"},
    {Transport::Cdrom, "cdrom", "", "", "", "", ""},
};

// A Transport without a row in kKinds throws, so a new one needs its row there.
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
  explicit Impl(std::string deviceDir) : tokens(std::move(deviceDir), "hidtoken") {}
  simdev::TokenRegistry<Token> tokens;
  Token& token(const std::string& id) const { return tokens.token(id); }
};

const char* Simulator::transportName(Transport t) { return kind(t).name; }

std::optional<Transport> Simulator::transportFromName(const std::string& name) {
  for (const auto& k : kKinds)
    if (name == k.name) return k.transport;
  return std::nullopt;
}

Simulator::Simulator(std::string deviceDir) : impl_(std::make_unique<Impl>(std::move(deviceDir))) {}

Simulator::~Simulator() = default;

std::string Simulator::attach(const TokenConfig& config) {
  using Registry = simdev::TokenRegistry<Token>;
  const std::string& dir = impl_->tokens.deviceDir();
  // The registry calls this back with the final id and what is already in use. A throw leaves it
  // without an entry to return.
  return impl_->tokens.attach(config.id, [&](const std::string& id, const Registry::InUse& inUse) {
    const KindInfo& k = kind(config.transport);
    std::string instance = config.instanceId.empty() ? simdev::instanceFor(id, 8) : config.instanceId;
    // '#' separates the parts of the interface path, so one inside the instance would shift the
    // parts after it.
    if (instance.find_first_of("#\n\r") != std::string::npos)
      throw std::runtime_error("bad instance: " + instance);
    Registry::Entry entry;
    simdev::Description desc;
    if (config.transport == Transport::Cdrom) {
      // Drive letters in use by any device of the folder, this simulator's included.
      entry.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(config.driveLetter)));
      // A zero letter asks for a choice, which starts at R. The masks hold A in bit 0, so R is bit
      // 17; with R in use here and S set in a mask, T is taken. The masks count only when this
      // folder is the one the platform layer itself uses.
      if (!entry.drive) {
        uint32_t taken = 0;
        if (plat::deviceDir() == dir) taken = plat::removableDriveMask() | plat::cdromDriveMask();
        entry.drive = 'R';
        while (entry.drive < 'Z' &&
               (inUse.drives.count(entry.drive) || (taken & (1u << (entry.drive - 'A')))))
          ++entry.drive;
      }
      // Reached by given letters too: a digit, for instance, passes toupper() unchanged and is
      // refused here.
      if (entry.drive < 'A' || entry.drive > 'Z') throw std::runtime_error("bad drive letter");
      entry.path = "\\\\?\\usbstor#cdrom&ven_tovelin&prod_tr5400&rev_1.00#" + instance + "#" +
                   plat::kCdromInterfaceClass;
      // The device number follows the letter: R gives 100 + 17 = 117.
      desc = {{"kind", "disk"},
              {"class", plat::kCdromInterfaceClass},
              {"path", entry.path},
              {"device_number", std::to_string(100 + (entry.drive - 'A'))},
              {"drive", std::string(1, entry.drive)}};
    } else {
      // Given ids replace the transport's defaults and are lowered first, so 055C and 055c give
      // the same path.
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

Transport Simulator::transport(const std::string& id) const { return impl_->token(id).transport(); }

char Simulator::driveLetter(const std::string& id) const { return impl_->tokens.driveLetter(id); }

// fn runs under the token's lock, so it must not call requests(), setFaults() or another method
// that takes the same lock. The reference is meant for use during the call.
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

// Returns a copy made under the lock, so later traffic does not change what the caller holds.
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

// Both logs are emptied under one lock, so no request can land between the two. The
// interleavingSeen flag is left as it was.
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
