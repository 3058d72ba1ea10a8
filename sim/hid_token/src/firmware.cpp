/*
 * Answers a host's commands, either by echoing them or by running them on a simulated card whose
 * state can be kept in a file. One mutex guards the card: command(), withState() and persistTo()
 * call persist() while still holding it, so the file gets the state that their own work left. The
 * mutex is not recursive, so a callback run under it must not call back into a method that locks.
 */
#include "hidsim/firmware.h"

#include <plat/hidsettings.h>
#include <sys/stat.h>

#include <stdexcept>

#include "card.h"
#include "state_file.h"

namespace hidsim {

std::optional<Bytes> Firmware::directCrypt(uint32_t, uint8_t, const Bytes&) { return std::nullopt; }

Bytes EchoFirmware::command(const Bytes& apdu) {
  Bytes reply = apdu;
  reply.push_back(0x90);
  reply.push_back(0x00);
  return reply;
}

std::optional<Bytes> EchoFirmware::directCrypt(uint32_t, uint8_t, const Bytes& data) { return data; }

namespace {

// Throws when the settings cannot be loaded, which makes construction of the TokenFirmware fail
// too.
Key16 settingsKey() {
  plat::HidTokenSettings settings;
  std::string error;
  if (!plat::loadHidTokenSettings(settings, error)) throw std::runtime_error("HID token settings: " + error);
  return settings.devAuthKey;
}

}  // namespace

TokenFirmware::TokenFirmware(FirmwareConfig config) {
  // Read before config is moved from. A key in the config wins, and the settings are then not
  // loaded at all.
  const Key16 key = config.devAuthKey ? *config.devAuthKey : settingsKey();
  card_ = std::make_unique<Card>(std::move(config), key);
}

TokenFirmware::~TokenFirmware() = default;

Bytes TokenFirmware::command(const Bytes& apdu) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string line;
  Bytes reply = card_->run(apdu, trace_ ? &line : nullptr);
  persist();
  // The sink runs with lock_ held, and only after persist() has returned.
  if (trace_) trace_(line);
  return reply;
}

uint32_t TokenFirmware::directMaxSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return card_->config.directMax;
}

void TokenFirmware::directControl(uint8_t control) {
  std::lock_guard<std::mutex> guard(lock_);
  card_->directControlByte = control;
}

std::optional<Bytes> TokenFirmware::directCrypt(uint32_t algorithm, uint8_t mode, const Bytes& data) {
  std::lock_guard<std::mutex> guard(lock_);
  return card_->directCrypt(algorithm, mode, data);
}

void TokenFirmware::unplugged() {
  std::lock_guard<std::mutex> guard(lock_);
  card_->powerOff();
}

bool TokenFirmware::confidential(const Bytes& apdu) const { return Card::confidential(apdu); }

const FirmwareConfig& TokenFirmware::config() const { return card_->config; }

void TokenFirmware::withState(const std::function<void(TokenState&)>& fn) {
  std::lock_guard<std::mutex> guard(lock_);
  fn(card_->state);
  // Set whatever fn did, so the state is written even when nothing changed.
  card_->dirty = true;
  persist();
}

TokenState TokenFirmware::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return card_->state;
}

uint8_t TokenFirmware::lastDirectControl() const {
  std::lock_guard<std::mutex> guard(lock_);
  return card_->directControlByte;
}

void TokenFirmware::addFault(const CommandFault& fault) {
  std::lock_guard<std::mutex> guard(lock_);
  card_->faults.push_back(fault);
}

void TokenFirmware::setTrace(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(lock_);
  trace_ = std::move(sink);
}

void TokenFirmware::save(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  writeStateFile(path, card_->state);
}

void TokenFirmware::load(const std::string& path) {
  TokenState loaded = readStateFile(path);
  std::lock_guard<std::mutex> guard(lock_);
  card_->state = std::move(loaded);
  // Session state of the old contents must not carry over to the loaded ones.
  card_->powerOff();
}

void TokenFirmware::persistTo(const std::string& path) {
  struct stat st {};
  // Before the guard below, because load() takes lock_ itself. An existing file replaces the
  // state; otherwise the persist() below creates it.
  if (::stat(path.c_str(), &st) == 0) load(path);
  std::lock_guard<std::mutex> guard(lock_);
  statePath_ = path;
  card_->dirty = true;
  persist();
}

// The caller holds lock_. The dirty flag is cleared after the write, so a write that throws is
// tried again at the next call.
void TokenFirmware::persist() {
  if (!card_->dirty || statePath_.empty()) return;
  writeStateFile(statePath_, card_->state);
  card_->dirty = false;
}

}  // namespace hidsim
