// Token information and maintenance commands with their reply layouts.
#include "wire.h"

#include <gtest/gtest.h>

using namespace wire;

namespace {

// Skips the five bytes in front of a reply's data: the byte that is 1 on an enciphered reply, then
// the status. The reply must hold at least five bytes, or the iterator range is invalid.
Bytes payload(const Bytes& reply) { return Bytes(reply.begin() + 5, reply.end()); }

// Gives each test a fresh simulator with two tokens that differ in their transport, so a test
// chooses the transport by passing hid or msd to exchange().
class SimCommands : public ::testing::Test {
 protected:
  // Declared before sim, which is built from its path; members die in reverse order, so the folder
  // outlives the simulator.
  TempDir dir;
  tovsim::Simulator sim{dir.path()};
  std::string hid, msd;
  void SetUp() override {
    tovsim::TokenConfig c;
    c.serial = "SER-1";
    c.label = "Alpha";
    c.totalMemory = 0x20000;
    c.freeMemory = 0x1F000;
    hid = sim.attach(c);
    // The same configuration is attached again, so serial, label and memory sizes are equal on
    // both tokens.
    c.transport = tovsim::Transport::MassStorage;
    msd = sim.attach(c);
  }
};

TEST_F(SimCommands, TokenInformation) {
  // Fills with blanks up to n bytes: "SER-1" becomes 5 characters and 11 blanks for a 16-byte
  // field. A longer string would be cut.
  auto padded = [](const std::string& s, size_t n) {
    Bytes b(s.begin(), s.end());
    b.resize(n, ' ');
    return b;
  };
  struct Case {
    uint8_t command;
    Bytes data;
  };
  // The memory figures in the answer to command 32 are the ones SetUp() configured. Numbers travel
  // as little-endian words, so 0x40D is 0D 04 00 00.
  for (const Case& k : {Case{21, {5, 120, 1, 0}}, Case{1, padded("SER-1", 16)}, Case{2, padded("Alpha", 32)},
                        Case{31, le({0x40D})}, Case{32, le({0x20000, 0x1F000, 32, 4})}}) {
    // The cast makes the trace show a number; a uint8_t would print as a character.
    SCOPED_TRACE(static_cast<int>(k.command));
    Bytes reply = exchange(sim, hid, request(k.command));
    EXPECT_EQ(status(reply), 0u);
    EXPECT_EQ(payload(reply), k.data);
  }
}

TEST_F(SimCommands, MalformedAndUnknownRequests) {
  struct Case {
    const char* name;
    Bytes req;
    uint32_t status;
  };
  // A refusal is the bare five bytes, whatever its status. The I/O test request has 22 bytes after
  // the command, one less than the 23 that IoTestKeepsBlocks puts in front of its block.
  for (const Case& k :
       {Case{"one byte", Bytes{7}, 7}, Case{"unknown mode", Bytes{3, 1}, 7},
        Case{"unknown command", request(99), 0x54}, Case{"challenge without kind", request(3), 7},
        Case{"random without count", request(26, {1, 0}), 7},
        Case{"random too large", request(26, le({8193})), 0x21},
        Case{"FIPS mode without SO", request(240, le({1})), 0x101},
        Case{"recovery without kind-2 proof", request(254, le({0x13572468})), 0x101},
        Case{"I/O test short", request(247, Bytes(22, 0)), 7}}) {
    SCOPED_TRACE(k.name);
    Bytes reply = exchange(sim, hid, k.req);
    EXPECT_EQ(reply.size(), 5u);
    EXPECT_EQ(status(reply), k.status);
  }
}

TEST_F(SimCommands, FirmwareOffersCommandsFromItsVersion) {
  struct Case {
    uint8_t major, minor;
    Bytes req;
    uint32_t status;
  };
  const Bytes owner{0x70, 0x11, 0x01, 0xFF};
  // Most pairs sit on both sides of a boundary, such as 3.80 and 3.81 for command 31. Command 71
  // is no plain version comparison: 3.109 and 4.0 have it, 5.108 does not, and 5.109 and 6.0 do.
  for (const Case& k :
       {Case{3, 80, request(31), 0x54}, Case{3, 81, request(31), 0}, Case{3, 86, request(32), 0x54},
        Case{3, 87, request(32), 0}, Case{3, 86, request(239, le({0, 1, 1, 4, 8}), 1), 0x54},
        Case{3, 90, request(238, le({1})), 0x54}, Case{3, 91, request(238, le({1})), 0},
        Case{3, 52, request(240, le({1})), 0x54}, Case{3, 53, request(240, le({1})), 0x101},
        Case{3, 108, request(71, owner), 0x54}, Case{3, 109, request(71, owner), 0},
        Case{4, 0, request(71, owner), 0}, Case{5, 108, request(71, owner), 0x54},
        Case{5, 109, request(71, owner), 0}, Case{6, 0, request(71, owner), 0}, Case{2, 40, request(21), 0},
        // Object and cryptographic commands (answering 7 to an empty request where they exist).
        Case{2, 54, request(24), 0x54}, Case{2, 55, request(24), 7}, Case{2, 54, request(121), 0x54},
        Case{2, 55, request(121), 7}, Case{2, 54, request(122), 0x54}, Case{2, 55, request(122), 7},
        Case{3, 76, request(114), 0x54}, Case{3, 77, request(114), 7}, Case{3, 76, request(119), 0x54},
        Case{3, 77, request(119), 7}, Case{4, 255, request(104), 0x54}, Case{5, 0, request(104), 7},
        Case{4, 255, request(112), 0x54}, Case{5, 0, request(112), 7}, Case{4, 255, request(144), 0x54},
        Case{5, 0, request(144), 7}, Case{2, 0, request(12), 7}, Case{2, 0, request(14), 7}}) {
    SCOPED_TRACE(std::to_string(k.major) + "." + std::to_string(k.minor) + " command " +
                 std::to_string(k.req[1]));
    // The version is changed in the running token, so one token serves all cases.
    sim.withToken(hid, [&](tovsim::TokenState& s) {
      s.firmware[0] = k.major;
      s.firmware[1] = k.minor;
      s.sessionKey = std::array<uint8_t, 16>{};  // lets the enciphered request through to the table
    });
    Bytes req = k.req;
    // Byte 0, the mode, stays clear because it tells the token that the rest is enciphered; the
    // cipher starts at the command byte.
    if (req[0] == 1) linkCrypt(std::array<uint8_t, 16>{}, req.data() + 1, req.size() - 1);
    EXPECT_EQ(status(exchange(sim, hid, req)), k.status);
  }
}

TEST_F(SimCommands, RandomSeedAndSessionCleanUp) {
  Bytes a = payload(exchange(sim, hid, request(26, le({32}))));
  Bytes b = payload(exchange(sim, hid, request(26, le({32}))));
  EXPECT_EQ(a.size(), 32u);
  // Two draws of 32 random bytes can be expected to differ, which a fixed or restarted generator
  // would not manage.
  EXPECT_NE(a, b);
  EXPECT_EQ(exchange(sim, hid, request(25, {1, 2, 3, 4})), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(sim.state(hid).seedBytes, 4u);
  EXPECT_EQ(exchange(sim, hid, request(71, {0x70, 0x11, 0x01, 0xFF})), (Bytes{0, 0, 0, 0, 0}));
}

TEST_F(SimCommands, IoTestKeepsBlocks) {
  // Builds the 23-byte head (16 pattern bytes, type, index, mark, one word) followed by the data.
  // Type 1 writes a block and type 2 reads one back.
  auto ioRequest = [](uint8_t type, uint8_t index, const Bytes& data) {
    Bytes p(16, 0xC3);
    p.push_back(type);
    p.push_back(index);
    p.push_back(5);  // mark
    putLe32(p, 0xDEADBEEF);
    p.insert(p.end(), data.begin(), data.end());
    return request(247, p);
  };
  Bytes block(1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
  // 2 bytes of mode and command, 23 of head and 1024 of data make 1049.
  ASSERT_EQ(ioRequest(1, 7, block).size(), 1049u);
  EXPECT_EQ(exchange(sim, msd, ioRequest(1, 7, block)), (Bytes{0, 0, 0, 0, 0}));
  Bytes read = exchange(sim, msd, ioRequest(2, 7, {}));
  ASSERT_EQ(read.size(), 1029u);
  EXPECT_EQ(payload(read), block);
  // Block 6 was not written and still reads as zeros, so the write to block 7 stayed within its
  // own block.
  EXPECT_EQ(payload(exchange(sim, msd, ioRequest(2, 6, {}))), Bytes(1024, 0));
  tovsim::TokenState s = sim.state(msd);
  EXPECT_EQ(s.ioMark, 5);
  EXPECT_EQ(s.ioWord, 0xDEADBEEFu);
  EXPECT_EQ(s.ioPattern, (std::array<uint8_t, 16>{0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3,
                                                  0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3}));
  // Indexes run from 0 to 7, a write takes exactly 1024 bytes, and type 3 does not exist; each
  // breach gives status 7.
  EXPECT_EQ(status(exchange(sim, msd, ioRequest(2, 8, {}))), 7u) << "eight blocks";
  EXPECT_EQ(status(exchange(sim, msd, ioRequest(1, 0, Bytes(1023, 0)))), 7u);
  EXPECT_EQ(status(exchange(sim, msd, ioRequest(3, 0, {}))), 7u);
}

// The request that gets 0x101 without a login succeeds after the security officer's. The value 2
// is refused with 7 even then.
TEST_F(SimCommands, FipsModeNeedsSecurityOfficer) {
  login(sim, hid, tovsim::kSecurityOfficer, "87654321");
  EXPECT_EQ(status(exchange(sim, hid, request(240, le({1})))), 0u);
  EXPECT_EQ(sim.state(hid).fipsMode, 1u);
  EXPECT_EQ(status(exchange(sim, hid, request(240, le({2})))), 7u);
}

TEST_F(SimCommands, FlashStateOnMassStorageOnly) {
  auto key = login(sim, msd, tovsim::kVendor3, "33333333");
  // The login alone is not enough: the same session gets 0x101 for a plain request and is served
  // once the request is enciphered with the key login() returned.
  EXPECT_EQ(status(exchange(sim, msd, request(249, le({3, 25})))), 0x101u) << "must travel enciphered";
  EXPECT_EQ(status(exchangeEnciphered(sim, msd, key, request(249, le({3, 30})))), 7u);
  Bytes reply = exchangeEnciphered(sim, msd, key, request(249, le({3, 35})));
  // The leading 1 marks the reply as enciphered; the four status bytes after it are zero.
  EXPECT_EQ(reply, (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(sim.state(msd).flashState, 35u);
  EXPECT_EQ(sim.state(msd).flashWord, 3u);

  auto hidKey = login(sim, hid, tovsim::kVendor3, "33333333");
  // On the HID token the command is answered as unknown, although login and encipherment are the
  // same.
  EXPECT_EQ(status(exchangeEnciphered(sim, hid, hidKey, request(249, le({3, 25})))), 0x54u);
}

TEST_F(SimCommands, RecoveryCommands) {
  // Both flags are set directly in the state, so that the two commands have something to clear.
  sim.withToken(hid, [](tovsim::TokenState& s) { s.firmwareLocked = s.selftestFailed = true; });
  login(sim, hid, tovsim::kVendor2, "22222222");
  // With the login in place a wrong code gives 0xA0; without it even the right code gives 0x101,
  // as MalformedAndUnknownRequests checks.
  EXPECT_EQ(status(exchange(sim, hid, request(254, le({1})))), 0xA0u) << "wrong recovery code";
  Bytes reply = exchange(sim, hid, request(254, le({0x13572468})));
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(payload(reply), le({8, 0x13572468, 3}));
  reply = exchange(sim, hid, request(253, le({0x13572468})));
  EXPECT_EQ(payload(reply), le({8, 0x13572468, 2}));
  // The state is read after both commands, so the test does not tell which of them cleared which
  // flag.
  tovsim::TokenState s = sim.state(hid);
  EXPECT_FALSE(s.firmwareLocked);
  EXPECT_FALSE(s.selftestFailed);
}

}  // namespace
