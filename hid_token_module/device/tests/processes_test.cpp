// Several processes on one token: the per-device lock keeps their chunks apart.
#include <thread>

#include "fixture.h"

namespace {

using namespace hidtest;
using hidsim::Transport;

using Processes = DeviceFolderTest;

TEST_F(Processes, TwoProcessesNeverInterleaveChunks) {
  for (Transport t : {Transport::Report65, Transport::Feature65}) {
    const std::string id = hidsim::Simulator::transportName(t);
    const std::string path = attach(t, id);
    // The vector has its full size before the threads start, so each one writes only its own
    // element and needs no lock; the joins come before the first read.
    std::vector<testsupport::CommandResult> results(2);
    std::vector<std::thread> peers;
    for (int p = 0; p < 2; ++p)
      peers.emplace_back([&, p] {
        results[p] = testsupport::runCommand({HID_DEVICE_PEER, kAllKinds, path, "60", std::to_string(p + 1)});
      });
    for (auto& th : peers) th.join();
    for (const auto& r : results) EXPECT_EQ(r.exitCode, 0) << id << ": " << r.describe();

    auto records = sim_->requests(id);
    // Each of the two peers is given 60 as its count, so 2 x 60 = 120 requests must have arrived
    // whole; a lost or merged one would change the sum even if both peers exited with 0.
    EXPECT_EQ(records.size(), 120u) << id;
    EXPECT_FALSE(sim_->interleavingSeen(id)) << id;
    for (const auto& r : records) EXPECT_FALSE(r.interleaved);
  }
}

}  // namespace
