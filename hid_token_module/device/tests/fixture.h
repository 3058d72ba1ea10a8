// A device folder of the test's own with the HID token simulator on it, and helpers for exchanges.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <plat/namedmutex.h>

#include <memory>
#include <string>
#include <vector>

#include "hiddev/device_registry.h"
#include "hidsim/simulator.h"
#include "testsupport/testsupport.h"

namespace hidtest {

using Bytes = std::vector<uint8_t>;

// A filter that names every kind of simulated token.
inline constexpr const char* kAllKinds =
    "tr5400,unused,vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250";

class DeviceFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::uniqueIpcPrefix();
    setenv("VELMORIN_DEVICE_DIR", dir_.path().c_str(), 1);
    sim_ = std::make_unique<hidsim::Simulator>(dir_.path());
  }
  void TearDown() override {
    hiddev::dev_refresh("");  // nothing is found: every device of the test is pruned
    sim_.reset();
    plat::NamedMutex::removePrefixFolder();
  }

  std::string attach(hidsim::Transport t, const std::string& id,
                     std::shared_ptr<hidsim::Firmware> firmware = nullptr) {
    hidsim::TokenConfig c;
    c.id = id;
    c.transport = t;
    c.firmware = std::move(firmware);
    sim_->attach(c);
    return sim_->interfacePath(id);
  }

  testsupport::TempDir dir_{"hiddev"};
  std::unique_ptr<hidsim::Simulator> sim_;
};

// An APDU of n bytes whose content says which one it is.
inline Bytes apdu(size_t n, uint8_t seed = 0) {
  Bytes a(n);
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  return a;
}

// send then receive; the receive's result (-1 when the send failed), and the reply when it is 0.
inline int exchange(hiddev::device_base& d, const Bytes& request, Bytes& reply, size_t capacity = 2048) {
  if (d.send(request.data(), request.size()) != 0) return -1;
  reply.assign(capacity, 0);
  size_t length = capacity;
  int r = d.receive(reply.data(), &length);
  reply.resize(r == 0 ? length : 0);
  return r;
}

// What the echo firmware answers.
inline Bytes echoed(const Bytes& a) {
  Bytes r = a;
  r.push_back(0x90);
  r.push_back(0x00);
  return r;
}

}  // namespace hidtest
