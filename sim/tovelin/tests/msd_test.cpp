// The mass-storage token over its socket: description, 512-byte blocks, SCSI READ(10) of the reply
// window, faults and interleaving.
#include "wire.h"

#include <gtest/gtest.h>

using namespace wire;

namespace {

// Drives a mass-storage token with raw 512-byte block writes and SCSI reads, where each Conn is a
// handle of its own. A request is cut into blocks and written in order; its reply is then read
// block by block from one fixed window, by hand where the block layout matters and through
// exchange where only the message does. The window belongs to the token and not to a handle, so a
// reply can be read on another handle than the request's. That is also why the later tests watch
// for messages that overlap.
class MsdToken : public ::testing::Test {
 protected:
  // The folder must be declared before the simulator, which is built from its path and has to be
  // destroyed first.
  TempDir dir;
  tovsim::Simulator sim{dir.path()};
  std::string id;
  void SetUp() override {
    tovsim::TokenConfig c;
    c.id = "disk1";
    c.transport = tovsim::Transport::MassStorage;
    c.serial = "MSD0000000000042";
    c.deviceNumber = 7;
    // Given in lower case on purpose: the description and driveLetter() both show G.
    c.driveLetter = 'g';
    id = sim.attach(c);
  }
  // Asks for n bytes; the reply message is then 5 + n long with its head, which lets a test choose
  // the reply length exactly.
  Bytes randomRequest(uint32_t n) {
    Bytes params;
    putLe32(params, n);
    return request(26, params);
  }
};

TEST_F(MsdToken, PublishesDiskAndAnswersSerialOnTwoHandles) {
  std::string desc = readFile(dir.path() + "/disk1.dev");
  EXPECT_NE(desc.find("kind=disk\n"), std::string::npos);
  EXPECT_NE(desc.find("velmorin"), std::string::npos);
  EXPECT_NE(desc.find("#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\n"), std::string::npos);
  EXPECT_NE(desc.find("device_number=7\n"), std::string::npos);
  EXPECT_NE(desc.find("drive=G\n"), std::string::npos);
  EXPECT_NE(desc.find("socket=disk1.sock\n"), std::string::npos);
  EXPECT_EQ(sim.driveLetter(id), 'G');

  Conn writer(dir.path(), id), reader(dir.path(), id);
  auto blocks = msdRequestBlocks(request(1));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(writeBlock(writer, blocks[0]), 0);
  auto first = scsiReadReplyBlock(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(le32(first->data()), 0x0F09AEAEu);
  // 21 is the 5-byte head plus 16 serial characters. The message starts at byte 8, after marker
  // and length, and so ends at 29.
  EXPECT_EQ(le32(first->data() + 4), 21u);
  Bytes expected = {0, 0, 0, 0, 0};
  for (char ch : std::string("MSD0000000000042")) expected.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(Bytes(first->begin() + 8, first->begin() + 29), expected);
  EXPECT_EQ(Bytes(first->begin() + 29, first->end()), Bytes(512 - 29, 0)) << "the rest of the block is zero";
  EXPECT_EQ(scsiReadReplyBlock(reader), Bytes(512, 0)) << "nothing more pending";
}

TEST_F(MsdToken, RequestBlockBoundaries) {
  struct Case {
    size_t length;
    size_t blocks;
  };
  // The first block carries 504 bytes after its 8-byte head, later ones 508 after a 4-byte marker.
  // So 504 + 508 = 1012 fills two blocks and 1013 needs a third; 12000 leaves 11496 for 23 more,
  // 24 in all.
  for (Case k : {Case{504, 1}, Case{505, 2}, Case{1012, 2}, Case{1013, 3}, Case{12000, 24}}) {
    SCOPED_TRACE(k.length);
    // Empties the log so that the single entry checked below is this turn's request.
    sim.clearRequests(id);
    Bytes req = sizedRequest(k.length);
    auto blocks = msdRequestBlocks(req);
    ASSERT_EQ(blocks.size(), k.blocks);
    if (k.length == 505) {
      EXPECT_EQ(blocks[1][4], req[504]);
    }
    EXPECT_EQ(status(exchange(sim, id, req)), 0u);
    auto log = sim.requests(id);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].plain, req);
  }
}

TEST_F(MsdToken, ReplyBlockBoundaries) {
  struct Case {
    uint32_t n;
    int blocks;
  };
  // Replies are cut like requests, with the 5-byte head counted in: 499 gives 504 bytes and one
  // block, 500 gives 505 and two, 8192 gives 8197 and 17.
  for (Case k : {Case{499, 1}, Case{500, 2}, Case{1007, 2}, Case{1008, 3}, Case{8192, 17}}) {
    SCOPED_TRACE(k.n);
    Conn writer(dir.path(), id), reader(dir.path(), id);
    for (const Bytes& b : msdRequestBlocks(randomRequest(k.n))) ASSERT_EQ(writeBlock(writer, b), 0);
    auto reply = readMsdReply(reader);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message.size(), 5 + k.n);
    EXPECT_EQ(reply->blocks, k.blocks);
  }
  // 505 bytes of reply: the second block holds one data byte, then zeros.
  Conn writer(dir.path(), id), reader(dir.path(), id);
  writeBlock(writer, msdRequestBlocks(randomRequest(500))[0]);
  auto first = scsiReadReplyBlock(reader);
  auto second = scsiReadReplyBlock(reader);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(le32(second->data()), 0x1E12AEAEu);
  // Byte 4 is the last random byte and has no known value, so the comparison starts at 5 and
  // covers the remaining 507.
  EXPECT_EQ(Bytes(second->begin() + 5, second->end()), Bytes(507, 0));
}

TEST_F(MsdToken, OtherWritesAndCommandsOfTheVolume) {
  Conn c(dir.path(), id);
  EXPECT_EQ(writeBlock(c, msdRequestBlocks(request(21))[0], 512), 1) << "requests go to offset 0";
  EXPECT_EQ(writeBlock(c, Bytes(100, 0)), 1) << "whole blocks only";
  EXPECT_EQ(writeBlock(c, Bytes(512, 0x11)), 0) << "a block without marker is a plain write";

  Bytes inquiry{0x20, 1, 6, 0x12, 0, 0, 0, 36, 0};
  putLe32(inquiry, 36);
  c.send(inquiry);
  auto reply = c.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], 0x21);
  EXPECT_EQ((*reply)[1], 0x02) << "CHECK CONDITION";
  // The sense data starts at byte 3 and is read up to its byte 12, so 13 bytes of it must be
  // there.
  ASSERT_GE(reply->size(), 3u + 13u);
  EXPECT_EQ((*reply)[3 + 2] & 0x0F, 0x05);
  EXPECT_EQ((*reply)[3 + 12], 0x20);

  // A READ(10) of one block at address 0, well formed except that it misses the window.
  Bytes otherBlock{0x20, 1, 10, 0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  putLe32(otherBlock, 512);
  c.send(otherBlock);
  reply = c.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[1], 0x02) << "only block 0x7FFFFFFF is the reply window";
}

TEST_F(MsdToken, Faults) {
  tovsim::FaultPlan f;
  f.breakChain = 1;
  sim.setFaults(id, f);
  Conn writer(dir.path(), id), reader(dir.path(), id);
  // 600 bytes make a reply of 605, more than the 504 of one block, so there is a second block
  // whose marker can break.
  writeBlock(writer, msdRequestBlocks(randomRequest(600))[0]);
  auto first = scsiReadReplyBlock(reader);
  auto second = scsiReadReplyBlock(reader);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(le32(first->data()), 0x0F09AEAEu);
  EXPECT_NE(le32(second->data()), 0x1E12AEAEu);

  f = {};
  f.silentReplies = 1;
  sim.setFaults(id, f);
  writeBlock(writer, msdRequestBlocks(request(21))[0]);
  EXPECT_EQ(scsiReadReplyBlock(reader), Bytes(512, 0));

  f = {};
  f.nextStatus = 0x30;
  f.dropReports = 1;  // the first block is lost: the reply window stays empty
  sim.setFaults(id, f);
  writeBlock(writer, msdRequestBlocks(request(21))[0]);
  EXPECT_EQ(scsiReadReplyBlock(reader), Bytes(512, 0));
  // The status 0x30 arrives only now: the lost block did not use it up.
  EXPECT_EQ(exchange(sim, id, request(21)), (Bytes{0, 0x30, 0, 0, 0}));

  f = {};
  f.replyLengthDelta = 2;
  f.replyLengthReplies = 1;
  sim.setFaults(id, f);
  EXPECT_EQ(exchange(sim, id, request(21)).size(), 11u);
}

TEST_F(MsdToken, InterleavedBlocksAreRecorded) {
  EXPECT_EQ(status(exchange(sim, id, request(21))), 0u);
  EXPECT_EQ(status(exchange(sim, id, request(21))), 0u);
  EXPECT_FALSE(sim.interleavingSeen(id));

  Conn w1(dir.path(), id), w2(dir.path(), id);
  auto blocks = msdRequestBlocks(sizedRequest(600));
  // 600 bytes need two blocks, so this message is still open when the other handle writes.
  writeBlock(w1, blocks[0]);
  writeBlock(w2, msdRequestBlocks(request(21))[0]);
  EXPECT_TRUE(sim.interleavingSeen(id));
}

TEST_F(MsdToken, PartialRequestsAndUnreadReplies) {
  auto blocks = msdRequestBlocks(sizedRequest(600));
  {
    // The inner scope closes this handle after one block of two, which ends the half-sent message.
    Conn w(dir.path(), id);
    writeBlock(w, blocks[0]);
  }
  Conn other(dir.path(), id);
  writeBlock(other, blocks[1]);  // a continuation on another handle belongs to no message
  EXPECT_TRUE(sim.requests(id).empty());
  EXPECT_EQ(exchange(sim, id, request(2)).size(), 37u);
  EXPECT_FALSE(sim.interleavingSeen(id)) << "the first host had let go";

  // A reply left unread by a host that is still there: the next request meets it.
  Conn stays(dir.path(), id);
  writeBlock(stays, msdRequestBlocks(request(21))[0]);
  // The newcomer still gets its own full reply of 37 bytes; the overlap is recorded without
  // spoiling it.
  EXPECT_EQ(exchange(sim, id, request(2)).size(), 37u);
  EXPECT_TRUE(sim.interleavingSeen(id));
}

}  // namespace
