// The command set: the exact APDUs of every command function over each transport, chaining by CLA with
// the addressed device's data size, and what each function makes of the token's replies.
#include <functional>

#include "command_fixture.h"

namespace {

using namespace hidcmd;
using namespace hidtest;
using hidsim::Transport;

// All four bytes differ, so a swapped byte order or swapped identifiers would show in the APDU.
// CloseApplication carries kApp in its data, while CreateFile carries it in P1 and P2.
constexpr uint16_t kApp = 0x0102, kCon = 0x0304;

// One row of the table: the replies are queued first, then call runs against the device, and the
// APDUs the token received are compared with apdus.
struct Golden {
  const char* name;
  std::function<int(hiddev::device_base*)> call;
  // Left empty for the PIN commands, whose headers are checked against a separate map.
  std::vector<Bytes> apdus;
  std::vector<Bytes> replies;  // the token's answers in order; 90 00 after them
};

// Outputs of the calls; the table checks only what is sent.
uint8_t g_out[4096];
// Shared by all rows, which works because they run one after another.
size_t g_len;
uint16_t id16;
uint8_t b1, b2, b3;
uint32_t w1, w2, w3;

// Calls with an output buffer of n bytes.
size_t* room(size_t n) {
  // Runs when a row's lambda is called, not when the table is built, so each call starts with its
  // own capacity whatever the row before left in g_len.
  g_len = n;
  return &g_len;
}

// The expected bytes read as CLA, INS, P1 and P2, then a zero byte and a two-byte Lc before any
// data, and a two-byte Le where a reply of some length is asked for. For SetLabel with "tok" that
// is 80 02 00 00, then 00 00 03, then 74 6f 6b. An empty label sends the four header bytes alone,
// since a data length of 0 is not allowed in the cases with data.
std::vector<Golden> goldenTable() {
  // The lambdas that use these take them by copy, because they run after this function has
  // returned and its locals are gone.
  const Bytes info = apdu(kDeviceInfoRaw, 3), key16 = apdu(16, 9), d3 = hx("d1 d2 d3");
  return {
      {"SetLabel", [](auto d) { return cmd_SetLabel(d, "tok"); }, {hx("80 02 00 00 00 00 03 74 6f 6b")}, {}},
      {"SetLabel empty", [](auto d) { return cmd_SetLabel(d, ""); }, {hx("80 02 00 00")}, {}},
      {"GetDevInfo",
       [](auto d) { return cmd_GetDevInfo(d, g_out, room(288)); },
       {hx("80 04 00 00 00 00 00")},
       {cat({info, hx("90 00")})}},
      {"GetShortDevInfo",
       [](auto d) { return cmd_GetShortDevInfo(d, g_out, room(68)); },
       {hx("80 04 01 00 00 00 00")},
       {hx("01 02 90 00")}},
      {"GenRandom",
       [](auto d) { return cmd_GenRandom(d, g_out, 8); },
       {hx("80 50 00 00 00 00 08")},
       {hx("01 02 03 04 05 06 07 08 90 00")}},
      {"GetPinInfo",
       [](auto d) { return cmd_GetPinInfo(d, 1, kApp, &b1, &b2, &b3); },
       {hx("80 14 00 01 00 00 02 01 02 00 03")},
       {hx("0a 09 01 90 00")}},
      {"ClearSecureState",
       [](auto d) { return cmd_ClearSecureState(d, kApp); },
       {hx("80 1c 00 00 00 00 02 01 02")},
       {}},
      {"CreateApplication",
       [=](auto d) { return cmd_CreateApplication(d, d3.data(), 3); },
       {hx("80 20 00 00 00 00 03 d1 d2 d3")},
       {}},
      {"EnumApplication",
       [](auto d) { return cmd_EnumApplication(d, g_out, room(1024)); },
       {hx("80 22 00 00 00 00 00")},
       {hx("52 53 41 00 00 90 00")}},
      {"OpenApplication",
       [](auto d) { return cmd_OpenApplication(d, "RSA", g_out, 10); },
       {hx("80 26 00 00 00 00 03 52 53 41 00 0a")},
       {cat({apdu(10), hx("90 00")})}},
      {"CloseApplication",
       [](auto d) { return cmd_CloseApplication(d, kApp); },
       {hx("80 28 00 00 00 00 02 01 02")},
       {}},
      {"GetAppExtenedInfo",
       [](auto d) { return cmd_GetAppExtenedInfo(d, kApp, g_out, room(8)); },
       {hx("c0 60 00 00 00 00 02 01 02 00 00")},
       {hx("04 10 00 00 10 00 00 00 90 00")}},
      {"DevAuth",
       [=](auto d) { return cmd_DevAuth(d, 0, key16.data(), 16); },
       {cat({hx("80 10 00 00 00 00 10"), key16})},
       {}},
      {"CreateFile",
       [=](auto d) { return cmd_CreateFile(d, kApp, d3.data(), 3); },
       {hx("80 30 01 02 00 00 03 d1 d2 d3")},
       {}},
      {"DeleteFile",
       [](auto d) { return cmd_DeleteFile(d, kApp, "abc"); },
       {hx("80 32 01 02 00 00 03 61 62 63")},
       {}},
      {"EnumFiles",
       [](auto d) { return cmd_EnumFiles(d, kApp, g_out, room(2048)); },
       {hx("80 34 01 02 00 00 00")},
       {hx("61 00 00 90 00")}},
      {"GetFileInfo",
       [](auto d) { return cmd_GetFileInfo(d, kApp, "abc", &w1, &w2, &w3); },
       {hx("80 36 01 02 00 00 03 61 62 63 00 0c")},
       {cat({apdu(12), hx("90 00")})}},
      // 200 bytes at offset 512 of file abc of application 1.
      {"ReadFile",
       [](auto d) { return cmd_ReadFile(d, 1, "abc", 512, room(200), g_out); },
       {hx("80 38 00 00 00 00 0b 00 01 02 00 00 c8 00 03 61 62 63 00 c8")},
       {cat({apdu(200), hx("90 00")})}},
      {"WriteFile",
       [](auto d) { return cmd_WriteFile(d, kApp, "abc", 0x10, hx("dd ee").data(), 2); },
       {hx("80 3a 00 00 00 00 0d 01 02 00 10 00 03 61 62 63 00 02 dd ee")},
       {}},
      {"CreateContainer",
       [](auto d) { return cmd_CreateContainer(d, kApp, "c1", &id16); },
       {hx("80 40 00 00 00 00 04 01 02 63 31 00 02")},
       {hx("03 04 90 00")}},
      {"OpenContainer",
       [](auto d) { return cmd_OpenContainer(d, kApp, "c1", &id16); },
       {hx("80 42 00 00 00 00 04 01 02 63 31 00 02")},
       {hx("03 04 90 00")}},
      {"CloseContainer",
       [](auto d) { return cmd_CloseContainer(d, kApp, kCon); },
       {hx("80 44 00 00 00 00 04 01 02 03 04")},
       {}},
      {"EnumContainers",
       [](auto d) { return cmd_EnumContainers(d, kApp, g_out, room(1024)); },
       {hx("80 46 00 00 00 00 02 01 02")},
       {hx("63 31 00 00 90 00")}},
      {"DeleteContainer",
       [](auto d) { return cmd_DeleteContainer(d, kApp, "c1"); },
       {hx("80 48 00 00 00 00 04 01 02 63 31")},
       {}},
      {"GetContainerInfo",
       [](auto d) { return cmd_GetContainerInfo(d, kApp, "c1", &b1, &w1, &w2, &b2, &b3); },
       {hx("80 4a 00 00 00 00 04 01 02 63 31 00 0b")},
       {cat({apdu(11), hx("90 00")})}},
      {"ImportCertificate",
       [=](auto d) { return cmd_ImportCertificate(d, kApp, kCon, 1, d3.data(), 3); },
       {hx("90 4c 00 00 00 00 09 01 02 03 04 01 00 00 00 03"), hx("80 4c 00 00 00 00 03 d1 d2 d3")},
       {}},
      {"ExportCertificate",
       [](auto d) { return cmd_ExportCertificate(d, true, kApp, kCon, 1, g_out, room(2048)); },
       {hx("80 4e 01 00 00 00 04 01 02 03 04 00 00")},
       {hx("00 00 00 05 30 03 02 01 00 90 00")}},
      {"SetmFSCursor", [](auto d) { return cmd_SetmFSCursor(d, 0x0102); }, {hx("c0 52 01 02")}, {}},
      {"SetContainerExtInfo",
       [](auto d) { return cmd_SetContainerExtInfo(d, kApp, kCon, 0x10, hx("ab").data(), 1); },
       {hx("c0 70 00 10 00 00 05 01 02 03 04 ab")},
       {}},
      {"GetContainerExtInfo",
       [](auto d) { return cmd_GetContainerExtInfo(d, kApp, kCon, 0x10, room(32), g_out); },
       {hx("c0 72 00 10 00 00 04 01 02 03 04 00 20")},
       {cat({apdu(32), hx("90 00")})}},
      {"GenRSAKeyPairEx",
       [](auto d) { return cmd_GenRSAKeyPairEx(d, kApp, kCon, 2048, 1, g_out, room(600)); },
       {hx("c0 26 01 00 00 00 06 01 02 03 04 08 00 00 00")},
       {cat({apdu(264), hx("90 00")})}},
      {"ImportExtRSAKeyPair",
       [=](auto d) { return cmd_ImportExtRSAKeyPair(d, kApp, kCon, 2, d3.data(), 3); },
       {hx("d0 20 02 00 00 00 04 01 02 03 04"), hx("c0 20 02 00 00 00 03 d1 d2 d3")},
       {}},
      {"DeleteKeyPair",
       [](auto d) { return cmd_DeleteKeyPair(d, kApp, kCon, 1); },
       {hx("c0 22 01 00 00 00 04 01 02 03 04")},
       {}},
      {"DeleteCertificate",
       [](auto d) { return cmd_DeleteCertificate(d, kApp, kCon, 0); },
       {hx("c0 24 00 00 00 00 04 01 02 03 04")},
       {}},
      {"ExportPublicKey",
       [](auto d) { return cmd_ExportPublicKey(d, kApp, kCon, 1, g_out, room(600)); },
       {hx("80 88 01 00 00 00 04 01 02 03 04 00 00")},
       {cat({apdu(264), hx("90 00")})}},
      {"RSAPrivate",
       [](auto d) { return cmd_RSAPrivate(d, kApp, kCon, 1, hx("11 22").data(), 2, g_out, room(256)); },
       {hx("c0 16 01 00 00 00 06 01 02 03 04 11 22 00 00")},
       {hx("33 90 00")}},
      {"RSADecrypt",
       [](auto d) { return cmd_RSADecrypt(d, kApp, kCon, 0, hx("11 22").data(), 2, g_out, room(256)); },
       {hx("c0 1a 00 00 00 00 06 01 02 03 04 11 22 00 00")},
       {hx("33 90 00")}},
      {"RSASignEx",
       [](auto d) { return cmd_RSASignEx(d, kApp, kCon, 1, 3, hx("11 22").data(), 2, g_out, room(256)); },
       {hx("c0 1c 01 03 00 00 06 01 02 03 04 11 22 00 00")},
       {hx("33 90 00")}},
      {"RSAVerify",
       [=](auto d) {
         // The first blob has no length in front, the second has a four-byte one and the third a
         // two-byte one: 2 + 4 + 3 + 2 + 2 makes the 13 bytes announced as 0d.
         return cmd_RSAVerify(d, 1, 2, hx("aa bb").data(), 2, d3.data(), 3, hx("44 55").data(), 2);
       },
       {hx("80 5e 01 02 00 00 0d aa bb 00 00 00 03 d1 d2 d3 00 02 44 55")},
       {}},
      {"ExRSAPubKeyOperation",
       [](auto d) {
         // The input's length takes four bytes between the two blobs, so 2 + 4 + 2 gives Lc 08;
         // the final 00 00 is Le.
         return cmd_ExRSAPubKeyOperation(d, hx("aa bb").data(), 2, hx("11 22").data(), 2, g_out, room(256));
       },
       {hx("80 60 00 00 00 00 08 aa bb 00 00 00 02 11 22 00 00")},
       {hx("33 90 00")}},
      // A 16-byte key fills half of the 32-byte key field.
      {"SetSessionKey",
       [=](auto d) { return cmd_SetSessionKey(d, kApp, kCon, 0x401, key16.data(), 16, &id16); },
       {cat({hx("c0 12 00 00 00 00 28 01 02 03 04 00 00 04 01"), key16, Bytes(16, 0), hx("00 00")})},
       {hx("00 05 90 00")}},
      {"DestroySessionKey",
       [](auto d) { return cmd_DestroySessionKey(d, kApp, kCon, 5); },
       {hx("80 c4 00 00 00 00 06 01 02 03 04 00 05")},
       {}},
      {"EncryptInit",
       [](auto d) { return cmd_EncryptInit(d, kApp, kCon, 5, hx("a1 a2").data(), 2, 1, 0); },
       {hx("80 a4 00 00 00 00 12 01 02 03 04 00 05 00 02 a1 a2 00 00 00 01 00 00 00 00")},
       {}},
      {"DecryptInit",
       [](auto d) { return cmd_DecryptInit(d, kApp, kCon, 5, nullptr, 0, 0, 8); },
       {hx("80 ac 00 00 00 00 10 01 02 03 04 00 05 00 00 00 00 00 00 00 00 00 08")},
       {}},
      {"EncryptUpdate",
       [=](auto d) { return cmd_EncryptUpdate(d, kApp, kCon, 5, d3.data(), 3, g_out, room(64)); },
       {hx("80 a8 00 00 00 00 09 01 02 03 04 00 05 d1 d2 d3 00 00")},
       {hx("e1 90 00")}},
      {"EncryptFinal",
       [](auto d) { return cmd_EncryptFinal(d, kApp, kCon, 5, nullptr, 0, g_out, room(64)); },
       {hx("80 aa 00 00 00 00 06 01 02 03 04 00 05 00 00")},
       {hx("e1 90 00")}},
      {"DecryptUpdate",
       [=](auto d) { return cmd_DecryptUpdate(d, kApp, kCon, 5, d3.data(), 3, g_out, room(64)); },
       {hx("80 b0 00 00 00 00 09 01 02 03 04 00 05 d1 d2 d3 00 00")},
       {hx("e1 90 00")}},
      {"DecryptFinal",
       [=](auto d) { return cmd_DecryptFinal(d, kApp, kCon, 5, d3.data(), 3, g_out, room(64)); },
       {hx("80 b2 00 00 00 00 09 01 02 03 04 00 05 d1 d2 d3 00 00")},
       {hx("90 00")}},
      // "zefrInit", the device information, the key in a 32-byte field, key length, parameter: 330 bytes.
      {"Format",
       [=](auto d) { return cmd_Format(d, info.data(), key16.data(), 16, 8, 8); },
       {cat({hx("c0 00 08 00 00 01 4a"), hx("7a 65 66 72 49 6e 69 74"), info, key16, Bytes(16, 0),
             hx("10 08")})},
       {}},
      {"GetFSMaxCap",
       [](auto d) { return cmd_GetFSMaxCap(d, &w1); },
       {hx("c0 02 00 00 00 00 04")},
       {hx("00 01 00 00 90 00")}},
      {"GetRawHWSN",
       [](auto d) { return cmd_GetRawHWSN(d, g_out, room(256)); },
       {hx("c0 04 00 00 00 00 00")},
       {hx("01 02 03 04 90 00")}},
      {"ReadOemInfo",
       [](auto d) { return cmd_ReadOemInfo(d, 128, g_out, room(128)); },
       {hx("c0 0a 00 80 00 00 80")},
       {cat({Bytes(128, 0xff), hx("90 00")})}},
      {"WriteOemInfo",
       [](auto d) { return cmd_WriteOemInfo(d, 0x100, hx("aa bb").data(), 2); },
       {hx("c0 0c 01 00 00 00 02 aa bb")},
       {}},
      // The PIN commands' headers; their data is checked against an oracle in secure_messaging_test.
      {"VerifyPin",
       [](auto d) { return cmd_VerifyPin(d, hx("0102030405060708").data(), 0, kApp, "1234"); },
       {},
       {}},
      {"ChangePin", [](auto d) { return cmd_ChangePin(d, block16{}, 1, kApp, "1234", "5678"); }, {}, {}},
      {"UnblockPin", [](auto d) { return cmd_UnblockPin(d, block16{}, kApp, "1234", "5678"); }, {}, {}},
      {"ReloadPin", [](auto d) { return cmd_ReloadPin(d, block16{}, kApp, "5678"); }, {}, {}},
  };
}

class HidCommands : public CommandTest {};

// Runs the whole table on a fresh token for each transport, so the same commands must give the
// same APDUs whichever way the bytes travel.
TEST_F(HidCommands, GoldenApdusOverEveryTransport) {
  // Seven bytes each: the header, the zero byte and Lc. For VerifyPin the 00 00 12 announces 18
  // bytes of data.
  const std::map<std::string, std::string> pinHeads = {{"VerifyPin", "80 18 00 00 00 00 12"},
                                                       {"ChangePin", "84 16 00 01 00 00 16"},
                                                       {"UnblockPin", "84 1a 00 00 00 00 16"},
                                                       {"ReloadPin", "c4 34 00 00 00 00 16"}};
  for (Transport t : kAllTransports) {
    // Earlier tokens stay attached while the loop goes on, so each needs an id of its own.
    const std::string id = hidsim::Simulator::transportName(t);
    Token tok = token(t, id);
    ASSERT_NE(tok.device, nullptr);
    for (const auto& g : goldenTable()) {
      // Drops replies the previous row did not use up; otherwise one failing row would shift the
      // answers of all the rows after it.
      tok.firmware->clear();
      for (const auto& r : g.replies) tok.firmware->push(r);
      EXPECT_EQ(g.call(tok.device), CMD_OK)
          << id << " " << g.name << " " << status_word_name(cmd_last_status());
      // Reading the requests also clears them. It happens before the PIN branch so that a PIN row
      // leaves nothing behind for the next row.
      auto sent = take(id);
      if (pinHeads.count(g.name)) {
        // Stops the test unless exactly one APDU was sent, since the next line indexes the first.
        ASSERT_EQ(sent.size(), 1u) << g.name;
        EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 7), hx(pinHeads.at(g.name))) << g.name;
        continue;
      }
      // Compares the whole list, so an extra, missing or reordered APDU fails as well as a wrong
      // byte.
      EXPECT_EQ(sent, g.apdus) << id << " " << g.name;
    }
  }
}

TEST_F(HidCommands, ChainsInPiecesOfTheAddressedDevicesSize) {
  // Two tokens of different sizes in one process: each chain follows its own device.
  Token a = token(Transport::Report65, "a"), b = token(Transport::Cdrom, "b");
  // With 2500 bytes to send, size 1000 gives pieces of 1000, 1000 and 500, while size 300 gives
  // eight full pieces and one of 100.
  ASSERT_EQ(set_max_data_size(a.device, 1000), 0);
  ASSERT_EQ(set_max_data_size(b.device, 300), 0);
  const Bytes cert = apdu(2500, 5);
  struct Expect {
    Token* tok;
    std::vector<size_t> pieces;
  } runs[] = {{&a, {1000, 1000, 500}}, {&b, {300, 300, 300, 300, 300, 300, 300, 300, 100}}};
  for (auto& run : runs) {
    ASSERT_EQ(cmd_ImportCertificate(run.tok->device, 1, 2, 1, cert.data(), cert.size()), CMD_OK);
    auto sent = take(run.tok->id);
    // One more than the pieces, for the opening command that carries the identifiers and the total
    // length.
    ASSERT_EQ(sent.size(), run.pieces.size() + 1);
    // CLA 90 is 80 with the chaining bit. The nine data bytes are application 1, container 2, the
    // flag 01 and the length in four bytes, where 00 00 09 c4 is 2500.
    EXPECT_EQ(sent[0], hx("90 4c 00 00 00 00 09 00 01 00 02 01 00 00 09 c4"));
    size_t offset = 0;
    for (size_t i = 0; i < run.pieces.size(); ++i) {
      const bool last = i + 1 == run.pieces.size();
      const size_t n = run.pieces[i];
      const Bytes piece(cert.begin() + offset, cert.begin() + offset + n);
      // Only the last piece has CLA 80, which ends the chain. Each piece announces its own size,
      // high byte first: 1000 goes as 03 e8 and 300 as 01 2c.
      EXPECT_EQ(sent[i + 1],
                cat({{uint8_t(last ? 0x80 : 0x90), 0x4c, 0, 0, 0, uint8_t(n >> 8), uint8_t(n)}, piece}))
          << run.tok->id << " piece " << i;
      offset += n;
    }
  }
  // Neither chain has changed the other device's setting.
  EXPECT_EQ(max_data_size(a.device), 1000);
  EXPECT_EQ(max_data_size(b.device), 300);
  // Sizes stay within what one command carries.
  set_max_data_size(a.device, 0);
  // A size of 0 is raised to 1, the smallest piece that still moves a chain forward.
  EXPECT_EQ(max_data_size(a.device), 1);
  set_max_data_size(a.device, 100000);
  // 65535 is the most a two-byte Lc can announce, so 100000 is cut to it.
  EXPECT_EQ(max_data_size(a.device), 65535);
}

// A chain is given up at the first status word that is not success, whether it answers the opening
// command or a data piece.
TEST_F(HidCommands, ChainStopsAtTheFirstRefusal) {
  Token t = token(Transport::Report1093, "t");
  const Bytes blob = apdu(1164);
  // The opening command itself is refused, so no byte of the blob may follow it.
  t.firmware->push(hx("6a 80"));
  EXPECT_EQ(cmd_ImportExtRSAKeyPair(t.device, 1, 2, 1, blob.data(), blob.size()), CMD_STATUS);
  EXPECT_EQ(cmd_last_status(), 0x6A80);
  EXPECT_EQ(take("t").size(), 1u);

  // The opening command is accepted and the first data piece refused. Any further piece would get
  // the firmware's default 90 00, so a count of two shows that the sender stopped by itself.
  t.firmware->push(hx("90 00"));
  t.firmware->push(hx("6a 84"));
  EXPECT_EQ(cmd_ImportExtRSAKeyPair(t.device, 1, 2, 1, blob.data(), blob.size()), CMD_STATUS);
  EXPECT_EQ(cmd_last_status(), 0x6A84);
  auto sent = take("t");
  ASSERT_EQ(sent.size(), 2u);
  // The blob's 1164 bytes are more than the device's default piece size, so the first piece still
  // has the chaining bit.
  EXPECT_EQ(sent[1][0], 0xD0);  // the piece that was refused was not the last
}

// What the functions make of replies: decoded fields, accepted status words, and replies that are too
// short for their fields or too long for the caller's buffer.
TEST_F(HidCommands, ReplyDecoding) {
  Token t = token(Transport::Report65, "t");
  // Each queued reply serves one exchange, so every call below needs its own answer pushed before
  // it.
  auto answer = [&](const std::string& reply) { t.firmware->push(hx(reply)); };

  uint16_t id = 0;
  answer("03 04 90 00");
  EXPECT_EQ(cmd_CreateContainer(t.device, 1, "c", &id), CMD_OK);
  // The identifier arrives high byte first: 03 04 is 0x0304.
  EXPECT_EQ(id, 0x0304);
  // The identifier needs two bytes; these replies have none and one.
  for (const char* shortReply : {"90 00", "03 90 00"}) {
    // A marker value: finding it unchanged afterwards shows that a short reply leaves the caller's
    // variable alone.
    id = 0x7777;
    answer(shortReply);
    EXPECT_EQ(cmd_OpenContainer(t.device, 1, "c", &id), CMD_REPLY_SIZE) << shortReply;
    EXPECT_EQ(id, 0x7777);
    answer(shortReply);
    EXPECT_EQ(cmd_CreateContainer(t.device, 1, "c", &id), CMD_REPLY_SIZE) << shortReply;
    answer(shortReply);
    // A null key of length 0 still goes out, and the missing identifier in the reply is what
    // fails.
    EXPECT_EQ(cmd_SetSessionKey(t.device, 1, 2, 0x401, nullptr, 0, &id), CMD_REPLY_SIZE) << shortReply;
  }
  answer("6a 89");
  // The token's refusal gives CMD_STATUS and not CMD_REPLY_SIZE, although this reply has no data
  // either; the reason is then read from cmd_last_status.
  EXPECT_EQ(cmd_CreateContainer(t.device, 1, "c", &id), CMD_STATUS);
  EXPECT_EQ(cmd_last_status(), 0x6A89);

  uint8_t type = 0, signCert = 0, exchangeCert = 0;
  uint32_t signBits = 0, exchangeBits = 0;
  // Eleven bytes: the type, two key sizes of four bytes, high byte first, and two certificate
  // flags. 00 00 08 00 is 2048 and 00 00 04 00 is 1024.
  answer("02 00 00 08 00 00 00 04 00 01 00 90 00");
  EXPECT_EQ(cmd_GetContainerInfo(t.device, 1, "c", &type, &signBits, &exchangeBits, &signCert, &exchangeCert),
            CMD_OK);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(signBits, 2048u);
  EXPECT_EQ(exchangeBits, 1024u);
  EXPECT_EQ(signCert, 1);
  EXPECT_EQ(exchangeCert, 0);
  // The same reply without its last flag, so ten bytes where eleven are needed.
  answer("02 00 00 08 00 00 00 04 00 01 90 00");
  EXPECT_EQ(cmd_GetContainerInfo(t.device, 1, "c", &type, &signBits, &exchangeBits, &signCert, &exchangeCert),
            CMD_REPLY_SIZE);

  uint32_t size = 0, readRights = 0, writeRights = 0;
  // Three fields of four bytes. The size is read high byte first, so 00 00 01 00 is 256, but the
  // rights are not reordered: 11 00 00 00 reads as 0x11 on a little-endian machine, which the
  // checks below rely on.
  answer("00 00 01 00 11 00 00 00 ff 00 00 00 90 00");
  EXPECT_EQ(cmd_GetFileInfo(t.device, 1, "f", &size, &readRights, &writeRights), CMD_OK);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(readRights, 0x11u);  // the rights as they came, in this machine's order
  EXPECT_EQ(writeRights, 0xFFu);
  // One byte short of the twelve, which fails the whole reply and not just the last field.
  answer("00 00 01 00 11 00 00 00 ff 00 00 90 00");
  EXPECT_EQ(cmd_GetFileInfo(t.device, 1, "f", &size, &readRights, &writeRights), CMD_REPLY_SIZE);

  uint8_t maximum = 0, remaining = 0, defaultPin = 7;
  // Two bytes for three fields: the reply is refused even though both counters are there.
  answer("0a 03 90 00");
  EXPECT_EQ(cmd_GetPinInfo(t.device, 1, 1, &maximum, &remaining, &defaultPin), CMD_REPLY_SIZE);
  answer("0a 03 01 90 00");
  // The caller may pass null for the default-PIN flag when it has no use for it.
  EXPECT_EQ(cmd_GetPinInfo(t.device, 1, 1, &maximum, &remaining, nullptr), CMD_OK);
  EXPECT_EQ(remaining, 3);

  uint32_t capacity = 0;
  // Three bytes where the capacity needs four; the full 00 01 00 00 below is 65536.
  answer("00 01 00 90 00");
  EXPECT_EQ(cmd_GetFSMaxCap(t.device, &capacity), CMD_REPLY_SIZE);
  answer("00 01 00 00 90 00");
  EXPECT_EQ(cmd_GetFSMaxCap(t.device, &capacity), CMD_OK);
  EXPECT_EQ(capacity, 65536u);

  // ReadFile compares the reply with the caller's buffer.
  uint8_t buffer[300];
  // The length goes in as the number of bytes wanted. Five bytes come back for four, so the reply
  // is refused.
  size_t length = 4;
  answer("01 02 03 04 05 90 00");
  EXPECT_EQ(cmd_ReadFile(t.device, 1, "f", 0, &length, buffer), CMD_REPLY_SIZE);
  length = 4;
  answer("01 02 03 90 00");
  EXPECT_EQ(cmd_ReadFile(t.device, 1, "f", 0, &length, buffer), CMD_OK);
  // Fewer bytes than asked for is a success, and the length tells how many came.
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), hx("01 02 03"));

  // The first certificate piece drops 4 bytes; a piece too large for the buffer reports its size.
  const Bytes cert = apdu(1000);
  t.firmware->push(cat({cert, hx("90 00")}));
  length = sizeof buffer;
  Bytes big(2048);
  length = big.size();
  // The true argument marks the first piece, so 1000 bytes of reply become 996 for the caller,
  // starting at the fifth.
  EXPECT_EQ(cmd_ExportCertificate(t.device, true, 1, 2, 1, big.data(), &length), CMD_OK);
  EXPECT_EQ(length, 996u);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 996), Bytes(cert.begin() + 4, cert.end()));
  // A later piece keeps all its bytes. 6A9E is accepted here, so the failure comes from the room
  // of 100, and the length then reports the 1000 bytes needed.
  t.firmware->push(cat({cert, hx("6a 9e")}));
  length = 100;
  EXPECT_EQ(cmd_ExportCertificate(t.device, false, 1, 2, 1, big.data(), &length), CMD_REPLY_SIZE);
  EXPECT_EQ(length, 1000u);
  // Three bytes cannot hold the four that a first piece drops, so the reply is too short however
  // much room there is.
  answer("01 02 03 90 00");
  length = 100;
  EXPECT_EQ(cmd_ExportCertificate(t.device, true, 1, 2, 1, big.data(), &length), CMD_REPLY_SIZE);
  answer("01 02 03 04 05 06 90 00");
  length = 2;
  EXPECT_EQ(cmd_GetContainerExtInfo(t.device, 1, 2, 0, &length, buffer), CMD_REPLY_SIZE);
  // The size the reply needs, as with the certificate above, so a caller can try again with enough
  // room.
  EXPECT_EQ(length, 6u);

  // Lists answer 6A9E while more follows: the piece is taken like a whole answer.
  answer("61 00 62 00 6a 9e");
  length = sizeof buffer;
  EXPECT_EQ(cmd_EnumContainers(t.device, 1, buffer, &length), CMD_OK);
  EXPECT_EQ(length, 4u);
  // The call succeeds, so this status word is how the caller learns that more of the list is
  // waiting.
  EXPECT_EQ(cmd_last_status(), 0x6A9E);
  answer("6a 9e");
  EXPECT_EQ(cmd_GetDevInfo(t.device, buffer, &length), CMD_STATUS);  // only where a list accepts it

  // GenRandom wants exactly the bytes asked.
  for (const char* reply : {"01 02 03 04 05 06 07 08 09 90 00", "01 02 03 90 00"}) {
    // One byte too many and five too few: a short answer is refused as well, unlike in ReadFile,
    // where it is a success.
    answer(reply);
    EXPECT_EQ(cmd_GenRandom(t.device, buffer, 8), CMD_REPLY_SIZE) << reply;
  }
  answer("6a 80");
  // The status word is judged before the length, so a refusal without data is not reported as a
  // wrong size.
  EXPECT_EQ(cmd_GenRandom(t.device, buffer, 8), CMD_STATUS);

  // OpenApplication's reply holds the 10 bytes the application record is read from.
  for (const char* reply : {"00 00 00 00 00 00 00 00 01 90 00", "00 00 00 00 00 00 00 00 00 01 02 90 00"}) {
    // Nine and eleven data bytes, one on each side of the ten required.
    answer(reply);
    EXPECT_EQ(cmd_OpenApplication(t.device, "RSA", buffer, 10), CMD_REPLY_SIZE) << reply;
  }
}

TEST_F(HidCommands, ArgumentsThatDoNotFitTheirFieldsAreNotSent) {
  Token t = token(Transport::Report65, "t");
  // One key well over the 32-byte key field and one just a single byte over it.
  const Bytes key40 = apdu(40), key33 = apdu(33);
  uint16_t id = 0;
  // A session key longer than its field is cut to 32 bytes.
  t.firmware->push(hx("00 01 90 00"));
  ASSERT_EQ(cmd_SetSessionKey(t.device, 1, 2, 0x80000111, key40.data(), key40.size(), &id), CMD_OK);
  // Lc 28 is 40: two identifiers of two bytes, a four-byte algorithm value and the 32-byte field.
  // Reading the request here also empties the list for the last check.
  EXPECT_EQ(take("t")[0], cat({hx("c0 12 00 00 00 00 28 00 01 00 02 80 00 01 11"),
                               Bytes(key40.begin(), key40.begin() + 32), hx("00 00")}));
  uint8_t info[kDeviceInfoRaw] = {};
  size_t length = 70000;
  std::vector<uint8_t> big(70000);
  // Format refuses a key of 33 bytes, where SetSessionKey would have cut it.
  EXPECT_EQ(cmd_Format(t.device, info, key33.data(), key33.size(), 8, 8), CMD_EXCHANGE_FAILED);
  // 70000 is more than a two-byte length can ask for.
  EXPECT_EQ(cmd_ReadFile(t.device, 1, "f", 0, &length, big.data()), CMD_EXCHANGE_FAILED);
  // The data alone is one byte more than the 65535 that a command can carry, before the fields in
  // front of it are counted.
  EXPECT_EQ(cmd_WriteFile(t.device, 1, "f", 0, big.data(), 65536), CMD_EXCHANGE_FAILED);
  // The name is this command's only data, so an empty one leaves a command with data that has
  // none, which serialise refuses.
  EXPECT_EQ(cmd_DeleteFile(t.device, 1, ""), CMD_EXCHANGE_FAILED);
  // Speaks for the last call only, since each command overwrites the shared status.
  EXPECT_EQ(cmd_last_status(), SW_NOT_SERIALISED);
  // None of the four refused calls reached the token.
  EXPECT_TRUE(take("t").empty());
}

}  // namespace
