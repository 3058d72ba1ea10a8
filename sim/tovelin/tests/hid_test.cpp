// The HID token over its socket: description, report framing, acknowledgements, faults,
// interleaving and dropped connections.
#include "wire.h"

#include <gtest/gtest.h>

using namespace wire;

namespace {

// Gives each test a fresh directory and simulator with one attached token. dir must stay declared
// before sim: sim is built from dir.path(), and members are destroyed in reverse order, so the
// directory outlives the simulator that uses it.
class HidToken : public ::testing::Test {
 protected:
  TempDir dir;
  tovsim::Simulator sim{dir.path()};
  std::string id;
  void SetUp() override {
    tovsim::TokenConfig c;
    c.id = "hid1";
    c.firmwareMajor = 3;
    c.firmwareMinor = 120;
    c.hardwareMajor = 2;
    c.hardwareMinor = 7;
    id = sim.attach(c);
  }
};

TEST_F(HidToken, PublishesDescriptionAndAnswersVersion) {
  std::string desc = readFile(dir.path() + "/hid1.dev");
  EXPECT_NE(desc.find("kind=hid\n"), std::string::npos);
  EXPECT_NE(desc.find("path=\\\\?\\hid#vid_e854&pid_1230#"), std::string::npos);
  EXPECT_NE(desc.find("vid=e854\n"), std::string::npos);
  EXPECT_NE(desc.find("pid=1230\n"), std::string::npos);
  EXPECT_NE(desc.find("input_report=65\n"), std::string::npos);
  EXPECT_NE(desc.find("output_report=65\n"), std::string::npos);
  EXPECT_NE(desc.find("socket=hid1.sock\n"), std::string::npos);

  Conn c(dir.path(), id);
  EXPECT_EQ(sendHidRequest(c, request(21)), 1);
  auto reply = readHidReply(c);
  ASSERT_TRUE(reply);
  // Five head bytes with a zero status, then firmware 3.120 and hardware 2.7 exactly as SetUp
  // configured them. Changing the numbers there means changing this reply.
  EXPECT_EQ(reply->message, (Bytes{0, 0, 0, 0, 0, 3, 120, 2, 7}));
  EXPECT_EQ(reply->reports, 1);
}

TEST_F(HidToken, RequestReportBoundaries) {
  // With the 4-byte prefix: 48 bytes fit the first report's 52, then 56 a report.
  struct Case {
    size_t length;
    int reports;
  };
  // Each pair of lengths sits on both sides of a report limit. 48 + 4 = 52 fills the first report
  // and 49 spills over; 104 + 4 = 108 = 52 + 56 fills two and 105 needs a third. For 12000, 12004
  // - 52 = 11952 bytes take 214 further reports, so 215.
  for (Case k : {Case{2, 1}, Case{48, 1}, Case{49, 2}, Case{104, 2}, Case{105, 3}, Case{12000, 215}}) {
    SCOPED_TRACE(k.length);
    // The log outlives a pass of the loop, so it is emptied here to let the size check below count
    // this request alone.
    sim.clearRequests(id);
    Bytes req = sizedRequest(k.length);
    ASSERT_EQ(hidRequestReports(req).size(), static_cast<size_t>(k.reports));
    Conn c(dir.path(), id);
    EXPECT_EQ(sendHidRequest(c, req), k.reports);
    auto reply = readHidReply(c);
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply->message), 0u);
    auto log = sim.requests(id);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].plain, req);
  }
}

TEST_F(HidToken, ReplyReportBoundaries) {
  // Reply = 5-byte head + n random bytes; 52 bytes fit the first report.
  struct Case {
    uint32_t n;
    int reports;
  };
  // The same limits as for requests, with the 5-byte head counted in: 5 + 47 = 52 fits one report,
  // 5 + 103 = 108 fits two. For 8192, 8197 - 52 = 8145 bytes take 146 further reports, so 147.
  for (Case k : {Case{0, 1}, Case{47, 1}, Case{48, 2}, Case{103, 2}, Case{104, 3}, Case{8192, 147}}) {
    SCOPED_TRACE(k.n);
    Bytes params;
    putLe32(params, k.n);
    Conn c(dir.path(), id);
    sendHidRequest(c, request(26, params));
    auto reply = readHidReply(c);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message.size(), 5 + k.n);
    EXPECT_EQ(reply->reports, k.reports);
  }
}

TEST_F(HidToken, ProbeAndSelfTestQuery) {
  // The probe is a single byte, and its answer is bare text without the 5-byte head that carries a
  // status in other replies.
  EXPECT_EQ(exchange(sim, id, Bytes{2}), Bytes({'Q', '-', 'L', 'i', 'n', 'e', 'u', 'p'}));
  EXPECT_EQ(exchange(sim, id, Bytes{5}), (Bytes{0, 0, 0, 0, 0, 1}));
  // The failure is set directly in the token's state. The query itself still succeeds with status
  // 0; the result shows in the last byte, which goes from 1 to 0.
  sim.withToken(id, [](tovsim::TokenState& s) { s.selftestFailed = true; });
  EXPECT_EQ(exchange(sim, id, Bytes{5}), (Bytes{0, 0, 0, 0, 0, 0}));
}

TEST_F(HidToken, PacketsForOtherDevicesGetAnAnswer) {
  Conn c(dir.path(), id);
  struct Case {
    Bytes packet;
    Bytes answer;
  };
  Bytes blockWrite{0x10, 0, 0, 0, 0, 0, 0, 0, 0};
  // A 9-byte head followed by 512 bytes of data.
  blockWrite.resize(9 + 512, 0);
  // The packets share one connection, so each later answer also shows that the packet before it
  // did not make the token hang up.
  for (const Case& k :
       {Case{{0x04, 3, 8, 0, 0, 0}, {0x05, 3}}, Case{{0x03, 0, 1, 2}, {0x06, 1}}, Case{blockWrite, {0x06, 1}},
        Case{{0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, {0x12, 1}},
        Case{{0x20, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x21, 2, 0}}}) {
    c.send(k.packet);
    EXPECT_EQ(c.recv(), k.answer);
  }
}

TEST_F(HidToken, MessageWithoutPrefixIsRefused) {
  Conn c(dir.path(), id);
  // Built by hand because the usual helper adds the prefix. The report's head takes 13 of the 65
  // bytes, which leaves the 52 payload bytes of a first report, so the request starts at r[13].
  Bytes r(65, 0);
  r[1] = 0xAE, r[2] = 0xAE, r[3] = 0x01, r[4] = 0x02, r[8] = 2;  // length 2, no prefix
  r[13] = 0, r[14] = 21;
  c.send(outputReportPacket(r));
  auto ack = c.recv();
  ASSERT_TRUE(ack);
  // The acknowledgement concerns the report, not the message: the report is taken as usual, and
  // the refusal arrives afterwards as a reply with status 7. The refused message does not enter
  // the request log.
  EXPECT_EQ((*ack)[2], 'O');
  auto reply = readHidReply(c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply->message), 7u);
  EXPECT_TRUE(sim.requests(id).empty());
}

TEST_F(HidToken, BrokenRequestChainDropsTheMessage) {
  Conn c(dir.path(), id);
  // 100 + 4 = 104 bytes, 52 in each of two reports: the shortest kind of chain that can be broken
  // in the middle.
  auto reports = hidRequestReports(sizedRequest(100));
  ASSERT_EQ(reports.size(), 2u);
  c.send(outputReportPacket(reports[0]));
  ASSERT_TRUE(c.recv());
  reports[1][1] ^= 0x5A;  // not the chain id of the first report
  c.send(outputReportPacket(reports[1]));
  EXPECT_FALSE(c.recv(300)) << "a report of no message is not acknowledged";
  EXPECT_TRUE(sim.requests(id).empty());
  EXPECT_EQ(exchange(sim, id, request(21)).size(), 9u);  // the token goes on
}

TEST_F(HidToken, DroppedConnectionDiscardsPartialMessage) {
  auto reports = hidRequestReports(sizedRequest(100));
  {
    // The inner block ends a's lifetime after one acknowledged report, which drops the connection
    // with the message half sent.
    Conn a(dir.path(), id);
    a.send(outputReportPacket(reports[0]));
    ASSERT_TRUE(a.recv());
  }
  Conn b(dir.path(), id);
  b.send(outputReportPacket(reports[1]));  // the rest of A's message, on another handle
  EXPECT_FALSE(b.recv(300));
  EXPECT_EQ(exchange(sim, id, request(1)).size(), 21u);
  auto log = sim.requests(id);
  // One entry, for command 1: neither half of the abandoned request was logged or joined to the
  // new one.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command, 1);
  EXPECT_FALSE(sim.interleavingSeen(id)) << "the first host had let go";
}

TEST_F(HidToken, InterleavedReportsAreRecorded) {
  Conn a(dir.path(), id), b(dir.path(), id);
  // a and b are already open here but have sent nothing, so idle connections must not count as
  // interleaving.
  EXPECT_EQ(exchange(sim, id, request(21)).size(), 9u);
  EXPECT_EQ(exchange(sim, id, request(2)).size(), 37u);
  EXPECT_FALSE(sim.interleavingSeen(id)) << "one message after the other";

  auto longOne = hidRequestReports(sizedRequest(100));
  a.send(outputReportPacket(longOne[0]));
  ASSERT_TRUE(a.recv());
  EXPECT_EQ(sendHidRequest(b, request(21)), 1);  // B's whole message inside A's
  auto replyB = readHidReply(b);
  ASSERT_TRUE(replyB);
  EXPECT_EQ(replyB->message.size(), 9u);
  // The token still takes A's second report after serving B, so a partial message has to be kept
  // per connection and not once for the token.
  a.send(outputReportPacket(longOne[1]));
  ASSERT_TRUE(a.recv());
  auto replyA = readHidReply(a);
  ASSERT_TRUE(replyA);
  EXPECT_EQ(status(replyA->message), 0u);

  EXPECT_TRUE(sim.interleavingSeen(id));
  auto log = sim.requests(id);
  // Two plain exchanges come first, so entries 2 and 3 are the overlapping pair. Both carry the
  // mark, whichever was finished first.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[2].interleaved);
  EXPECT_TRUE(log[3].interleaved);
  EXPECT_NE(log[2].connection, log[3].connection);
}

// Fault switches, each seen the way the module sees it.
TEST_F(HidToken, FaultNoAcknowledgement) {
  tovsim::FaultPlan f;
  f.dropReports = 1;
  sim.setFaults(id, f);
  Conn c(dir.path(), id);
  // The lost report earns no acknowledgement, hence 0, and no reply follows. The fault covers one
  // report, so the exchange below works again.
  EXPECT_EQ(sendHidRequest(c, request(21), 300), 0);
  EXPECT_FALSE(readHidReply(c, 300));
  EXPECT_EQ(exchange(sim, id, request(21)).size(), 9u);

  // Cleared first, so that setting the new plan does not arm dropReports a second time.
  f = {};
  f.skipAcks = 1;  // taken but not acknowledged: the reply is the first report that comes
  sim.setFaults(id, f);
  Conn d(dir.path(), id);
  // Sent without waiting for acknowledgements, since none will come.
  for (const Bytes& r : hidRequestReports(request(21))) d.send(outputReportPacket(r));
  auto reply = readHidReply(d);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message.size(), 9u);
}

TEST_F(HidToken, FaultMarkerAtAnotherOffset) {
  tovsim::FaultPlan f;
  f.markerOffset = 3;
  f.markerOffsetReplies = 1;
  sim.setFaults(id, f);
  Conn c(dir.path(), id);
  sendHidRequest(c, request(21));
  auto raw = c.recv();
  ASSERT_TRUE(raw);
  // Index 1 skips the packet byte in front of the report. The marker normally stands at byte 1 of
  // the report, and an offset of 3 moves it to byte 4.
  EXPECT_EQ((*raw)[1 + 4], 0xAE) << "marker at byte 4 of the report";
  EXPECT_EQ((*raw)[1 + 1], 0);
  // Parsed the module's way (marker searched for), the reply is whole.
  Bytes again = exchange(sim, id, request(21));
  EXPECT_EQ(again.size(), 9u);
  // The first plan covered one reply, already used by c, so the reply kept in again came unshifted
  // and serves as the reference. The fault has to be set anew for d.
  sim.setFaults(id, f);
  Conn d(dir.path(), id);
  sendHidRequest(d, request(21));
  auto reply = readHidReply(d);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, again);
}

TEST_F(HidToken, FaultBrokenReplyChain) {
  tovsim::FaultPlan f;
  f.breakChain = 1;
  sim.setFaults(id, f);
  Bytes params;
  // 5 + 100 = 105 bytes need two reports; a reply that fits in one would have no chain to break.
  putLe32(params, 100);
  Conn c(dir.path(), id);
  sendHidRequest(c, request(26, params));
  EXPECT_FALSE(readHidReply(c));
  Conn d(dir.path(), id);
  sendHidRequest(d, request(26, params));
  EXPECT_TRUE(readHidReply(d));
}

TEST_F(HidToken, FaultSilenceLengthAndStatus) {
  tovsim::FaultPlan f;
  f.silentReplies = 1;
  sim.setFaults(id, f);
  Conn c(dir.path(), id);
  EXPECT_EQ(sendHidRequest(c, request(21)), 1);
  EXPECT_FALSE(readHidReply(c, 300));
  // The request was acknowledged and logged; just the reply is missing, which the answered flag
  // records.
  ASSERT_EQ(sim.requests(id).size(), 1u);
  EXPECT_FALSE(sim.requests(id)[0].answered);

  struct Case {
    int delta;
    size_t size;
  };
  // The true reply has 9 bytes, so the deltas give 8, 10 and 4. The last is shorter than the
  // 5-byte head itself.
  for (Case k : {Case{-1, 8}, Case{1, 10}, Case{-5, 4}}) {
    f = {};
    f.replyLengthDelta = k.delta;
    f.replyLengthReplies = 1;
    sim.setFaults(id, f);
    EXPECT_EQ(exchange(sim, id, request(21)).size(), k.size);
  }
  EXPECT_EQ(exchange(sim, id, request(21)).size(), 9u);

  f = {};
  f.nextStatus = 0xA0;
  sim.setFaults(id, f);
  // A forced status replaces the whole answer: the head alone comes back, with the status from
  // byte 1 and no version data. It holds for one reply.
  EXPECT_EQ(exchange(sim, id, request(21)), (Bytes{0, 0xA0, 0, 0, 0}));
  EXPECT_EQ(exchange(sim, id, request(21)).size(), 9u);
}

TEST_F(HidToken, UnplugClosesConnectionsAndPlugRepublishes) {
  Conn c(dir.path(), id);
  sim.unplug(id);
  EXPECT_FALSE(fileExists(dir.path() + "/hid1.dev"));
  EXPECT_FALSE(fileExists(dir.path() + "/hid1.sock"));
  // The connection was opened before the unplugging, so this checks that the token closes it and
  // does not merely withdraw its files.
  EXPECT_TRUE(c.closedByPeer());
  sim.plug(id);
  EXPECT_TRUE(fileExists(dir.path() + "/hid1.dev"));
  EXPECT_EQ(exchange(sim, id, request(21)).size(), 9u);
}

}  // namespace
