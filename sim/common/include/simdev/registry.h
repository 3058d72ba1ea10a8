// The tokens of a simulator by id, the same for every kind of simulated token: attaching, plugging
// and unplugging, the ids, and what each token published (interface path, device number, drive).
// Token is the simulator's token class, with plug(), unplug() and plugged().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "plat/settings.h"
#include "simdev/ids.h"

namespace simdev {

template <class Token>
class TokenRegistry {
 public:
  struct Entry {
    std::unique_ptr<Token> token;
    std::string path;           // interface path the token publishes
    uint32_t deviceNumber = 0;  // of a disk; 0 for none
    char drive = 0;             // of a disk or CD-ROM; 0 for none
  };
  // What the other tokens of the registry use.
  struct InUse {
    std::set<char> drives;
    std::set<uint32_t> deviceNumbers;
  };
  // Makes the entry of a new token (not yet plugged in) for its id; may throw std::runtime_error.
  using Make = std::function<Entry(const std::string& id, const InUse& inUse)>;

  // deviceDir empty: plat::deviceDir(). Tokens without an id of their own get idStem and a number.
  TokenRegistry(std::string deviceDir, std::string idStem)
      : dir_(deviceDir.empty() ? plat::deviceDir() : std::move(deviceDir)), stem_(std::move(idStem)) {}
  ~TokenRegistry() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, entry] : tokens_) entry.token->unplug();
  }
  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;

  // Takes the id (empty: the stem with the next free number), makes the token's entry, plugs the token
  // in and keeps it; returns the id. Throws std::runtime_error on a bad or taken id.
  std::string attach(const std::string& requestedId, const Make& make) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string id = requestedId;
    if (id.empty()) {
      do id = stem_ + std::to_string(++counter_);
      while (tokens_.count(id));
    }
    if (!validDeviceId(id)) throw std::runtime_error("bad token id: " + id);
    if (tokens_.count(id)) throw std::runtime_error("token id in use: " + id);
    InUse inUse;
    for (const auto& [other, e] : tokens_) {
      if (e.drive) inUse.drives.insert(e.drive);
      if (e.deviceNumber) inUse.deviceNumbers.insert(e.deviceNumber);
    }
    Entry entry = make(id, inUse);
    entry.token->plug();
    tokens_.emplace(id, std::move(entry));
    return id;
  }

  // Removal and arrival of the token.
  void unplug(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    find(id).token->unplug();
  }
  void plug(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    find(id).token->plug();
  }
  bool isPlugged(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    return find(id).token->plugged();
  }
  std::vector<std::string> ids() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& [id, entry] : tokens_) out.push_back(id);
    return out;
  }

  const std::string& deviceDir() const { return dir_; }
  std::string interfacePath(const std::string& id) const { return field(id, &Entry::path); }
  uint32_t deviceNumber(const std::string& id) const { return field(id, &Entry::deviceNumber); }
  char driveLetter(const std::string& id) const { return field(id, &Entry::drive); }

  // Tokens stay until the registry ends, so the reference outlives the lock. Throws std::out_of_range
  // for an unknown id.
  Token& token(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    return *find(id).token;
  }

 private:
  const Entry& find(const std::string& id) const {
    auto it = tokens_.find(id);
    if (it == tokens_.end()) throw std::out_of_range("no token " + id);
    return it->second;
  }
  template <class T>
  T field(const std::string& id, T Entry::*member) const {
    std::lock_guard<std::mutex> guard(lock_);
    return find(id).*member;
  }

  const std::string dir_, stem_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> tokens_;
  int counter_ = 0;
};

}  // namespace simdev
