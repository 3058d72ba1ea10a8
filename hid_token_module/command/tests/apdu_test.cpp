// The APDU object's encodings and checks, and the transaction with its status words over real
// transports.
#include "command_fixture.h"
#include "hiddev/device_winhid.h"

namespace {

using namespace hidcmd;
using namespace hidtest;
using hidsim::Transport;

// Lengths are extended: a zero byte, then two bytes, high first, so 300 goes as 00 01 2c. After
// data, Le is just two bytes, because the zero byte before Lc has already marked the form. Le
// 65536 does not fit two bytes and goes as 00 00.
TEST(Apdu, EncodesTheFourCases) {
  struct Case {
    int case_code;
    size_t lc;
    int le;
    std::string head;  // the encoding up to the data
    std::string tail;  // after the data
  } cases[] = {
      {CASE_HEADER, 0, 0, "80 04 01 02", ""},
      {CASE_EXT_LE, 0, 0, "80 04 01 02 00 00 00", ""},  // Le 0 goes as 00 00
      {CASE_EXT_LE, 0, 200, "80 04 01 02 00 00 c8", ""},
      {CASE_EXT_LE, 0, 65536, "80 04 01 02 00 00 00", ""},
      {CASE_EXT_DATA, 300, 0, "80 04 01 02 00 01 2c", ""},
      {CASE_EXT_DATA, 65535, 0, "80 04 01 02 00 ff ff", ""},
      {CASE_EXT_DATA_LE, 3, 0, "80 04 01 02 00 00 03", "00 00"},
      {CASE_EXT_DATA_LE, 3, 0x1234, "80 04 01 02 00 00 03", "12 34"},
  };
  for (const auto& c : cases) {
    apdu_command a(c.case_code, 0x80, 0x04, 0x01, 0x02, "GetDevInfo");
    const Bytes data = apdu(c.lc);
    if (c.lc) a.set_data(data.data(), data.size());
    a.set_le(c.le);
    size_t n = 0;
    // With a null buffer serialise only reports the size, which must match the full encoding.
    ASSERT_EQ(a.serialise(nullptr, &n), 0) << c.head;
    const Bytes expected = cat({hx(c.head), data, hx(c.tail)});
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(a.encoded(), expected) << c.head;
  }
}

// Each row breaks one rule of its case: data or Le where the case has none, data missing where it
// needs some, or a value just outside its range, such as Lc 65536 or Le 65537. The last row's case
// code is not one of the four.
TEST(Apdu, RefusesInconsistentCommandsAndShortBuffers) {
  struct Case {
    int case_code;
    size_t lc;
    int le;
  } refused[] = {
      {CASE_HEADER, 1, 0},
      {CASE_HEADER, 0, 1},
      {CASE_EXT_LE, 1, 0},
      {CASE_EXT_LE, 0, 65537},
      {CASE_EXT_DATA, 0, 0},
      {CASE_EXT_DATA, 1, 1},
      {CASE_EXT_DATA, 65536, 0},
      {CASE_EXT_DATA_LE, 0, 1},
      {CASE_EXT_DATA_LE, 1, -1},
      {CASE_EXT_DATA_LE, 1, 65537},
      {0x11, 0, 0},
  };
  for (const auto& c : refused) {
    apdu_command a(c.case_code, 0x80, 0x02, 0, 0, "SetLabel");
    const Bytes data(c.lc, 0x41);
    if (c.lc) a.set_data(data.data(), data.size());
    a.set_le(c.le);
    size_t n = 0;
    EXPECT_EQ(a.serialise(nullptr, &n), APDU_INCONSISTENT) << c.case_code << " " << c.lc << " " << c.le;
    EXPECT_TRUE(a.encoded().empty());
  }
  apdu_command a(CASE_EXT_DATA, 0x80, 0x02, 0, 0, "SetLabel");
  a.set_data(hx("41 42"));
  // Four header bytes, three for Lc and two of data make 9, so a capacity of 8 is one short.
  uint8_t buffer[9];
  size_t n = 8;
  EXPECT_EQ(a.serialise(buffer, &n), APDU_BUFFER_TOO_SMALL);
  // A capacity of 0 has its own error, apart from a buffer that is merely too small.
  n = 0;
  EXPECT_EQ(a.serialise(buffer, &n), APDU_NO_DATA);
  EXPECT_EQ(a.serialise(buffer, nullptr), APDU_INCONSISTENT);
  // n goes in as the capacity and comes back as the bytes written.
  n = 9;
  EXPECT_EQ(a.serialise(buffer, &n), 0);
  EXPECT_EQ(n, 9u);
}

// The last two bytes of a reply are the status word and the rest is data: 01 02 03 6a 9e gives
// three data bytes and 0x6A9E. One byte alone cannot hold a status word.
TEST(Apdu, ParsesRepliesAndChainsByCla) {
  apdu_command a(CASE_EXT_LE, 0x80, 0x50, 0, 0, "GenRandom");
  EXPECT_EQ(a.parse_reply(hx("90").data(), 1), APDU_NO_DATA);
  ASSERT_EQ(a.parse_reply(hx("90 00").data(), 2), 0);
  EXPECT_EQ(a.status(), 0x9000);
  EXPECT_TRUE(a.reply().empty());
  const Bytes r = hx("01 02 03 6a 9e");
  ASSERT_EQ(a.parse_reply(r.data(), r.size()), 0);
  EXPECT_EQ(a.status(), 0x6A9E);
  EXPECT_EQ(a.reply(), hx("01 02 03"));

  apdu_command first(CASE_EXT_DATA, 0xC0, 0x20, 1, 0, "ImportExtRSAKeyPair");
  first.set_data(hx("00 01 00 02"));
  first.set_timeout(500);
  first.mark_chained();
  // Chaining sets bit 0x10 of CLA: C0 becomes D0, and mark_last takes it back to C0.
  EXPECT_EQ(first.cla(), 0xD0);
  auto piece = first.clone();
  EXPECT_EQ(piece->cla(), 0xD0);
  EXPECT_EQ(piece->ins(), 0x20);
  EXPECT_EQ(piece->p1(), 1);
  EXPECT_EQ(piece->name(), "ImportExtRSAKeyPair");
  // The clone takes the header, name and chaining bit, but neither the four data bytes nor the
  // timeout of 500.
  EXPECT_EQ(piece->lc(), 0);
  EXPECT_EQ(piece->timeout(), 0);
  piece->mark_last();
  EXPECT_EQ(piece->cla(), 0xC0);
}

class Transaction : public CommandTest {};

// One command object serves several exchanges, so each reply must replace what the previous one
// left. The unplugging comes last because the token cannot answer after it.
TEST_F(Transaction, StatusWordsOfTheExchange) {
  Token t = token(Transport::Report65, "t");
  apdu_command c(CASE_EXT_LE, 0x80, 0x50, 0, 0, "GenRandom");
  int status = 0;

  t.firmware->push(hx("90 00"));
  EXPECT_EQ(registry_transact(t.device, c, &status), TRANSACT_OK);
  EXPECT_EQ(status, 0x9000);
  EXPECT_TRUE(c.reply().empty());

  t.firmware->push(hx("ab 6a 82"));
  // A refusal such as 6A82 is still a complete exchange here; judging the status word is left to
  // exchange().
  EXPECT_EQ(registry_transact(t.device, c, &status), TRANSACT_OK);
  EXPECT_EQ(status, 0x6A82);
  EXPECT_EQ(c.reply(), hx("ab"));

  t.firmware->push(hx("90"));
  EXPECT_EQ(registry_transact(t.device, c, &status), TRANSACT_REPLY_TOO_SHORT);
  EXPECT_EQ(status, SW_REPLY_TOO_SHORT);

  hidsim::FaultPlan plan;
  plan.replies.push_back({});
  // Zeroed marker bytes make the transport reject the reply, which registry_transact reports as a
  // receive failure.
  plan.replies.back().marker0 = 0, plan.replies.back().marker1 = 0;
  sim_->setFaults("t", plan);
  EXPECT_EQ(registry_transact(t.device, c, &status), TRANSACT_TRANSPORT_FAILED);
  EXPECT_EQ(status, SW_RECEIVE_FAILED);

  apdu_command bad(CASE_EXT_DATA, 0x80, 0x02, 0, 0, "SetLabel");  // no data
  EXPECT_EQ(registry_transact(t.device, bad, &status), TRANSACT_NO_LENGTH);
  EXPECT_EQ(status, SW_NOT_SERIALISED);

  sim_->unplug("t");
  // The device is still registered, so the failure comes from the transport and not from the
  // registry lookup.
  EXPECT_EQ(registry_transact(t.device, c, &status), TRANSACT_TRANSPORT_FAILED);
  EXPECT_EQ(status, SW_DEVICE_GONE);
}

// The token is attached and its device object is open, yet it is not in the registry. The empty
// request list shows that the lookup comes before any traffic.
TEST_F(Transaction, UnregisteredDeviceIsNeverTouched) {
  const std::string path = attach(Transport::Report65, "loose");
  hiddev::device_winhid_hs loose(path);
  ASSERT_EQ(loose.open(), 0);
  apdu_command c(CASE_EXT_LE, 0x80, 0x50, 0, 0, "GenRandom");
  int status = 0;
  EXPECT_EQ(registry_transact(&loose, c, &status), TRANSACT_DEVICE_GONE);
  EXPECT_EQ(status, SW_DEVICE_GONE);
  EXPECT_TRUE(sim_->requests("loose").empty());

  uint8_t random[8];
  EXPECT_EQ(cmd_GenRandom(&loose, random, 8), CMD_EXCHANGE_FAILED);
  EXPECT_EQ(cmd_last_status(), SW_DEVICE_GONE);
  EXPECT_EQ(set_max_data_size(&loose, 100), 1);
  // An unregistered device is not asked for its size; the default is returned instead.
  EXPECT_EQ(max_data_size(&loose), hiddev::kDefaultMaxDataSize);
}

// registry_transact sets the timeout before each exchange, so the long one for key generation does
// not stay for the next command.
TEST_F(Transaction, CommandTimeOutGoesToTheDevice) {
  Token t = token(Transport::Report1093, "t");
  uint8_t key[300];
  size_t length = sizeof key;
  EXPECT_EQ(cmd_GenRSAKeyPairEx(t.device, 1, 2, 2048, 1, key, &length), CMD_OK);
  EXPECT_EQ(t.device->timeout(), kGenRsaTimeoutMs);
  EXPECT_EQ(cmd_GetRawHWSN(t.device, key, &length), CMD_OK);
  EXPECT_EQ(t.device->timeout(), hiddev::kHidTimeoutMs);  // 0: the transport's own default
}

}  // namespace
