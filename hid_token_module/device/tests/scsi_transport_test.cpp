// The mass-storage transport against the simulated CD-ROM token: exchanges, reply checks, presence and
// the direct channel.
#include "fixture.h"
#include "hiddev/device_winscsi.h"

namespace {

using namespace hiddev;
using namespace hidtest;
using hidsim::Transport;

class ScsiTransport : public DeviceFolderTest {
 protected:
  // Attaches a new simulated token named "cd" and opens it. The fault, unplug and request calls of
  // the tests use that same name. A null firmware leaves the choice to the fixture.
  std::unique_ptr<device_winscsi> open(std::shared_ptr<hidsim::Firmware> firmware = nullptr) {
    auto d = std::make_unique<device_winscsi>(attach(Transport::Cdrom, "cd", std::move(firmware)));
    EXPECT_EQ(d->open(), 0);
    d->set_timeout(0);  // as every command sets it: no 120 ms wait on a loaded test machine
    return d;
  }
  // Installs a plan holding this one reply fault, so it has to be called again before each faulty
  // exchange.
  void nextReply(const hidsim::ReplyFault& f) {
    hidsim::FaultPlan plan;
    plan.replies.push_back(f);
    sim_->setFaults("cd", plan);
  }
};

TEST_F(ScsiTransport, ExchangesApdusOfAnySize) {
  auto d = open();
  for (size_t n : {0, 1, 300, 4000}) {
    Bytes request = apdu(n), reply(8192);
    size_t length = reply.size();
    ASSERT_EQ(d->transact(request.data(), request.size(), reply.data(), &length), 0) << n;
    reply.resize(length);
    EXPECT_EQ(reply, echoed(request));
  }
  EXPECT_EQ(sim_->requests("cd").back().apdu, apdu(4000));
}

TEST_F(ScsiTransport, ReplyChecks) {
  auto d = open();
  Bytes reply;
  hidsim::ReplyFault f;
  f.tag = 0x13;
  nextReply(f);
  EXPECT_EQ(exchange(*d, apdu(10), reply), 2);  // the SCSI command itself succeeded

  f = {};
  // The echo of 195 bytes is 197 long, as an echo adds two, and three bytes in front of it make
  // the 200 transferred. The announced 300 cannot have arrived, which gives 4.
  f.replyLength = 300;  // with 200 bytes transferred
  nextReply(f);
  EXPECT_EQ(exchange(*d, apdu(195), reply), 4);

  f = {};
  f.transferLimit = 4;
  nextReply(f);
  EXPECT_EQ(exchange(*d, apdu(10), reply), 3);

  // The refused reply must not upset what follows: the same request with room for exactly 12 bytes
  // succeeds straight after it.
  EXPECT_EQ(exchange(*d, apdu(10), reply, 11), 4);  // 12 bytes do not fit
  EXPECT_EQ(exchange(*d, apdu(10), reply, 12), 0);
  EXPECT_EQ(reply, echoed(apdu(10)));

  // No reply waiting: the data-in command fails.
  size_t length = 100;
  // Nothing was sent since the last completed exchange, so this receive has no reply to collect.
  Bytes buffer(100);
  EXPECT_EQ(d->receive(buffer.data(), &length), 1);
}

TEST_F(ScsiTransport, PresenceByInquiry) {
  auto d = open();
  EXPECT_EQ(d->check_presence(), 0);
  hidsim::FaultPlan plan;
  // The inquiry still succeeds, but its first byte is 0, the SCSI type of a disk, where a CD-ROM
  // reports 5. That gives 2, which keeps a wrong device apart from an unplugged one, reported as
  // 1.
  plan.inquiryFirstByte = 0;
  sim_->setFaults("cd", plan);
  EXPECT_EQ(d->check_presence(), 2);
  sim_->unplug("cd");
  EXPECT_EQ(d->check_presence(), 1);
}

TEST_F(ScsiTransport, TimeoutZeroNeverMeansNoWait) {
  auto d = open();
  d->set_timeout(0);
  Bytes reply;
  // One quick exchange could succeed by luck if zero meant immediate expiry; fifty in a row make
  // such a failure likely to show.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(exchange(*d, apdu(64), reply), 0) << i;
}

TEST_F(ScsiTransport, DirectChannel) {
  auto firmware = std::make_shared<hidsim::EchoFirmware>(0x4000);
  auto d = open(firmware);
  Bytes in = apdu(513), out(513);
  size_t length = out.size();
  EXPECT_EQ(d->direct_crypt(0x401, 1, in.data(), in.size(), out.data(), &length), 1);  // no size read yet

  // The maximum has to be read from the token before direct_crypt accepts data, which is why the
  // same kind of call failed above and works below.
  uint32_t max = 0;
  ASSERT_EQ(d->direct_max_size(&max), 0);
  EXPECT_EQ(max, 0x4000u);
  ASSERT_EQ(d->direct_control(1), 0);
  // Drops what was recorded so far, so that the two records expected below belong to the one
  // direct_crypt call: first the data out, then the result in.
  sim_->clearRequests("cd");
  ASSERT_EQ(d->direct_crypt(0x80000212, 1, in.data(), in.size(), out.data(), &length), 0);
  EXPECT_EQ(length, 513u);
  EXPECT_EQ(out, in);
  auto records = sim_->directRequests("cd");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].dataOut, 1024u);  // zero-padded to whole 512-byte blocks
  // Bytes 3 to 6 are 0x80000212 with the lowest byte first, and bytes 7 and 8 are 513 (0x0201) in
  // the same order. The command thus carries the true length, not the padded 1024.
  const uint8_t cdb[12] = {0xFF, 0x01, 0x01, 0x12, 0x02, 0x00, 0x80, 0x01, 0x02, 0, 0, 0};
  EXPECT_EQ(Bytes(records[0].cdb, records[0].cdb + 12), Bytes(cdb, cdb + 12));
  EXPECT_EQ(records[1].cdb[0], 0xFF);
  EXPECT_EQ(records[1].cdb[1], 0x02);

  // One byte above the 0x4000 the token reported, with an output buffer large enough, so only the
  // maximum can be the reason for the refusal.
  Bytes big = apdu(0x4001), bigOut(0x4001);
  length = bigOut.size();
  EXPECT_EQ(d->direct_crypt(0x401, 0, big.data(), big.size(), bigOut.data(), &length), 1);
  length = 100;
  EXPECT_EQ(d->direct_crypt(0x401, 0, in.data(), in.size(), out.data(), &length), 1);  // output too small
}

TEST_F(ScsiTransport, DirectChannelStopsAtItsBuffer) {
  // The token claims more than the host buffer holds.
  auto d = open(std::make_shared<hidsim::EchoFirmware>(0x10000));
  uint32_t max = 0;
  ASSERT_EQ(d->direct_max_size(&max), 0);
  // The token would take 0x10000 bytes, yet one byte over kDirectBuffer is refused and exactly
  // kDirectBuffer passes. The output keeps the larger size, so its capacity plays no part in
  // either result.
  Bytes in = apdu(kDirectBuffer + 1), out(in.size());
  size_t length = out.size();
  EXPECT_EQ(d->direct_crypt(0x401, 1, in.data(), in.size(), out.data(), &length), 1);
  in.resize(kDirectBuffer);
  EXPECT_EQ(d->direct_crypt(0x401, 1, in.data(), in.size(), out.data(), &length), 0);
  EXPECT_EQ(length, kDirectBuffer);
}

}  // namespace
