// Simulated tokens whose firmware answers from a script, registered and opened as the smart-key API
// would: the command layer runs over the real transports and the requests are read back from the token.
#pragma once

#include <strings.h>

#include <deque>
#include <mutex>

#include "fixture.h"
#include "hidcmd/commands.h"
#include "hidcmd/results.h"
#include "hidcmd/transaction.h"
#include "testsupport/util.h"

namespace hidtest {

// Bytes of hex text; blanks are ignored.
inline Bytes hx(const std::string& text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  std::string raw = testsupport::hexDecode(compact);
  return Bytes(raw.begin(), raw.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Answers each APDU with the next prepared reply, 90 00 when none is left.
class ScriptFirmware : public hidsim::Firmware {
 public:
  hidsim::Bytes command(const hidsim::Bytes&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (replies_.empty()) return {0x90, 0x00};
    Bytes r = replies_.front();
    replies_.pop_front();
    return r;
  }
  void push(Bytes reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<Bytes> replies_;
};

const hidsim::Transport kAllTransports[] = {hidsim::Transport::Report1093, hidsim::Transport::Report65,
                                            hidsim::Transport::Feature65, hidsim::Transport::Cdrom};

class CommandTest : public DeviceFolderTest {
 protected:
  struct Token {
    std::string id;
    std::shared_ptr<ScriptFirmware> firmware;
    hiddev::device_base* device = nullptr;
  };

  // A token of that kind with a scripted firmware, registered and opened.
  Token token(hidsim::Transport t, const std::string& id) {
    Token tok{id, std::make_shared<ScriptFirmware>(), nullptr};
    tok.device = plugIn(t, id, tok.firmware);
    return tok;
  }

  // Attaches a token with that firmware, registers it as an enumeration would and opens it.
  hiddev::device_base* plugIn(hidsim::Transport t, const std::string& id,
                              std::shared_ptr<hidsim::Firmware> fw) {
    const std::string path = attach(t, id, std::move(fw));
    hiddev::dev_refresh(kAllKinds);
    hiddev::device_base* d = nullptr;
    for (auto name = hiddev::dev_first(&d, hiddev::STATE_ANY); name;
         name = hiddev::dev_next(&d, hiddev::STATE_ANY))
      if (strcasecmp(d->path().c_str(), path.c_str()) == 0) break;
    EXPECT_NE(d, nullptr) << path;
    if (d) {
      EXPECT_EQ(hiddev::dev_open(d), 0);
    }
    return d;
  }

  // The APDUs the token received since the last call.
  std::vector<Bytes> take(const std::string& id) {
    std::vector<Bytes> out;
    for (auto& r : sim_->requests(id)) out.push_back(r.apdu);
    sim_->clearRequests(id);
    return out;
  }
};

}  // namespace hidtest
