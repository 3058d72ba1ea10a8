// Applications, PINs, files, containers and keys through the smart-key API over the simulator.
#include "skapi_fixture.h"

namespace {

using namespace skapi;
using namespace hidtest;
using hidsim::Transport;

class SkapiApplications : public SkapiTest {};

// Each step builds on the count the one before it left: 10 tries at first, 9 after a wrong PIN, 8
// after a change with a wrong old one. A success restores the full count.
TEST_F(SkapiApplications, PinsCountTriesAndLock) {
  realToken("a", "token-a");
  const DEVHANDLE h = connect("token-a");
  const HAPPLICATION app = application(h);
  char list[64];
  uint32_t n = sizeof list;
  ASSERT_EQ(gm_EnumApplication(h, list, &n), 0u);
  EXPECT_EQ(splitNames(list, n), std::vector<std::string>{"RSA"});

  uint32_t retries = 99;
  EXPECT_EQ(gm_VerifyPIN(app, 2, "user-pin", &retries), 0x0A000006u);
  EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "user-pin", &retries), 0u);
  EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "wrong", &retries), 0x0A000024u);
  EXPECT_EQ(retries, 9u);
  uint32_t maximum = 0, remaining = 0;
  int isDefault = 0;
  ASSERT_EQ(gm_GetPINInfo(app, kUserPin, &maximum, &remaining, &isDefault), 0u);
  EXPECT_EQ(maximum, 10u);
  EXPECT_EQ(remaining, 9u);
  EXPECT_EQ(isDefault, 1);

  // A wrong old PIN ends a change before ChangePin is sent.
  sim_->clearRequests("a");
  EXPECT_EQ(gm_ChangePIN(app, kUserPin, "wrong", "new-pin", &retries), 0x0A000024u);
  EXPECT_EQ(retries, 8u);
  for (const auto& a : take("a")) EXPECT_NE(a[1], 0x16);
  EXPECT_EQ(gm_ChangePIN(app, kUserPin, "user-pin", "new-pin", &retries), 0u);
  EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "new-pin", &retries), 0u);

  // The successes above put the count back to 10, so nine wrong PINs leave one try, and the next
  // wrong one locks the PIN with 0 left.
  for (int i = 0; i < 9; ++i) gm_VerifyPIN(app, kUserPin, "wrong", &retries);
  EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "wrong", &retries), 0x0A000025u);
  EXPECT_EQ(retries, 0u);
  // A marker value shows that a PIN already locked leaves the caller's variable alone, even when
  // the right PIN is given.
  retries = 77;
  EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "new-pin", &retries), 0x0A000025u);  // 6983: count untouched
  EXPECT_EQ(retries, 77u);
  EXPECT_EQ(gm_UnblockPIN(app, "admin-pin", "fresh-pin", &retries), 0u);
  EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "fresh-pin", &retries), 0u);
  // Reload needs the verified administrator.
  EXPECT_EQ(gm_ClearSecureState(app), 0u);
  // ClearSecureState dropped the verifications made so far, so the call fails here and passes once
  // the administrator PIN is verified.
  EXPECT_EQ(gm_ReloadPIN(app, "other-pin"), 0x0A00002Du);
  EXPECT_EQ(gm_VerifyPIN(app, kAdminPin, "admin-pin", &retries), 0u);
  EXPECT_EQ(gm_ReloadPIN(app, "other-pin"), 0u);
  EXPECT_EQ(gm_VerifyPIN(app, kUserPin, "other-pin", &retries), 0u);
  uint8_t b0 = 0, b1 = 0;
  ASSERT_EQ(gm_GetAppExtInfo(app, &b0, &b1, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(b0, 4);
  EXPECT_EQ(b1, 16);
  EXPECT_EQ(gm_SetAppProperty(app, 0x80002001), 0u);
  // Object handles start at 0x100000000, so 0x1234 cannot name an application.
  EXPECT_EQ(gm_SetAppProperty(0x1234, 0x80002001), 0x0A000001u);
}

TEST_F(SkapiApplications, FilesInPieces) {
  realToken("a", "token-a");
  const DEVHANDLE h = connect("token-a");
  const HAPPLICATION app = application(h);
  // 65536 is one more than the two bytes of an offset or length in a request can hold.
  EXPECT_EQ(gm_CreateFile(app, "big", 65536, 0xFF, 0xFF), 0x0A000010u);
  EXPECT_EQ(gm_CreateFile(app, "big", 3000, 0x02, 0xFF), 0x0A000006u);
  ASSERT_EQ(gm_CreateFile(app, std::string(31, 'n').c_str(), 10, 0x11, 0xFF), 0u);
  ASSERT_EQ(gm_CreateFile(app, "big", 3000, 0xFF, 0xFF), 0u);
  EXPECT_EQ(gm_CreateFile(app, "big", 3000, 0xFF, 0xFF), 0x0A00002Fu);
  Bytes data(3000);
  // The pattern repeats every 256 bytes, so the two 1024-byte pieces hold the same data and
  // comparing it cannot tell them apart; the offsets read from the requests below do.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  sim_->clearRequests("a");
  ASSERT_EQ(gm_WriteFile(app, "big", 0, data.data(), 3000), 0u);
  // Taking the requests also empties the log, so the read below is counted from zero. 3000 bytes
  // in pieces of at most 1024 make three requests.
  EXPECT_EQ(take("a").size(), 3u);
  Bytes back(3000);
  uint32_t n = 3000;
  ASSERT_EQ(gm_ReadFile(app, "big", 0, 3000, back.data(), &n), 0u);
  EXPECT_EQ(n, 3000u);
  EXPECT_EQ(back, data);
  // Pieces of 1024, 1024 and 952 at 0, 1024, 2048 (ReadFile data: application, offset, length, name).
  auto sent = take("a");
  ASSERT_EQ(sent.size(), 3u);
  const int pieces[3][2] = {{0, 1024}, {1024, 1024}, {2048, 952}};
  for (int i = 0; i < 3; ++i) {
    // High byte first: 04 00 is 1024 and 03 B8 is 952.
    EXPECT_EQ((sent[i][9] << 8 | sent[i][10]), pieces[i][0]);
    EXPECT_EQ((sent[i][11] << 8 | sent[i][12]), pieces[i][1]);
  }
  FILEATTRIBUTE info;
  ASSERT_EQ(gm_GetFileInfo(app, "big", &info), 0u);
  EXPECT_EQ(info.size, 3000u);
  EXPECT_EQ(gm_GetFileInfo(app, "big", nullptr), 0u);
  EXPECT_EQ(gm_GetFileInfo(app, "none", &info), 0x0A000031u);
  char list[128];
  // n is the room on the way in and the length on the way out, so it is set anew before the call.
  n = sizeof list;
  ASSERT_EQ(gm_EnumFiles(app, list, &n), 0u);
  EXPECT_EQ(splitNames(list, n), (std::vector<std::string>{std::string(31, 'n'), "big"}));
  EXPECT_EQ(gm_DeleteFile(app, "big"), 0u);
  EXPECT_EQ(gm_DeleteFile(app, "big"), 0x0A000031u);
}

TEST_F(SkapiApplications, ListReadersJoinPiecesAndStopAtTheirBound) {
  auto fw = std::make_shared<ScriptFirmware>();
  const DEVHANDLE h = scripted(fw);
  // Each reply is data followed by its status word: 6A9E says more follows, 9000 ends the list.
  // Joined, the data is ABC and DE, each closed by a zero, then the zero that ends the list.
  fw->push(cat({hx("414243 00"), hx("6A9E")}));
  fw->push(cat({hx("4445 00 00"), hx("9000")}));
  char list[64];
  uint32_t n = sizeof list;
  ASSERT_EQ(gm_EnumApplication(h, list, &n), 0u);
  EXPECT_EQ(splitNames(list, n), (std::vector<std::string>{"ABC", "DE"}));
  // A token that never stops saying "more": the reader gives up at its bound instead of growing.
  for (int i = 0; i < 70; ++i) fw->push(cat({Bytes(1024, 0x41), hx("6A9E")}));
  n = sizeof list;
  // Seventy replies of 1024 bytes go past kListMax, so read_list stops before asking for a further
  // piece and returns SAR_BUFFER_TOO_SMALL instead of a partial list.
  EXPECT_EQ(gm_EnumApplication(h, list, &n), 0x0A000020u);
  fw->clear();
}

TEST_F(SkapiApplications, ContainersCertificatesAndKeys) {
  realToken("a", "token-a");
  const DEVHANDLE h = connect("token-a");
  const HAPPLICATION app = application(h);
  uint32_t retries = 0;
  ASSERT_EQ(gm_VerifyPIN(app, kUserPin, "user-pin", &retries), 0u);
  HCONTAINER c = 0;
  ASSERT_EQ(gm_CreateContainer(app, std::string(39, 'k').c_str(), &c), 0u);
  HCONTAINER c2 = 0;
  ASSERT_EQ(gm_CreateContainer(app, "second", &c2), 0u);
  char list[256];
  uint32_t n = sizeof list;
  ASSERT_EQ(gm_EnumContainer(app, list, &n), 0u);
  EXPECT_EQ(splitNames(list, n).size(), 2u);

  RSAPUBLICKEYBLOB pub;
  ASSERT_EQ(gm_GenRSAKeyPair(c, 1, 1024, &pub), 0u);
  EXPECT_EQ(pub.bit_len, 1024u);
  EXPECT_EQ(pub.alg_id, 0x10000u);
  EXPECT_EQ(pub.public_exponent[1], 1);  // 00 01 00 01
  uint8_t blob[268];
  // With a null buffer the incoming length does not matter and the size is returned. With a buffer
  // it is the room, so 100 fails against 268.
  n = 0;
  ASSERT_EQ(gm_ExportPublicKey(c, 1, nullptr, &n), 0u);
  EXPECT_EQ(n, 268u);
  n = 100;
  EXPECT_EQ(gm_ExportPublicKey(c, 1, blob, &n), 0x0A000020u);
  n = sizeof blob;
  ASSERT_EQ(gm_ExportPublicKey(c, 1, blob, &n), 0u);
  // The blob starts with 8 bytes of algorithm id and bit length, then come a 256-byte modulus
  // field and a 4-byte exponent: 268 in all, even for this 1024-bit key.
  EXPECT_EQ(std::memcmp(blob + 8, pub.modulus, 256), 0);
  EXPECT_EQ(gm_ExportPublicKey(c, 0, blob, &n), 0x0A00001Bu);

  uint8_t type = 0, sc = 0, ec = 0;
  uint32_t sb = 0, eb = 0;
  ASSERT_EQ(gm_GetContainerInfo(c, &type, &sb, &eb, &sc, &ec), 0u);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(sb, 1024u);
  EXPECT_EQ(eb, 0u);

  // A signature over an encoded digest (hash code 0x80: data already encoded) verifies on the token.
  Bytes digest(32, 0x5A);
  uint8_t sig[256];
  uint32_t s = 0;
  // Up to 245 bytes go to the token (which wants a digest here); 246 never do.
  EXPECT_EQ(gm_RSASignData(c, 1, 0x03, Bytes(246).data(), 246, sig, &s), 0x0A000006u);
  s = sizeof sig;
  EXPECT_EQ(gm_RSASignData(c, 1, 0x03, Bytes(245).data(), 245, sig, &s), 0x0A000010u);
  ASSERT_EQ(gm_RSASignData(c, 1, 0x03, digest.data(), 32, nullptr, &s), 0u);
  // 1024 bits make 128 bytes, and s keeps that value as the room for the real call.
  EXPECT_EQ(s, 128u);
  ASSERT_EQ(gm_RSASignData(c, 1, 0x03, digest.data(), 32, sig, &s), 0u);
  EXPECT_EQ(gm_RSAVerify(h, &pub, 0x03, digest.data(), 32, sig, 128), 0u);
  // One changed bit fails the verification itself, while a length other than the key's 128 bytes
  // is refused as a parameter, with a different code.
  sig[5] ^= 1;
  EXPECT_EQ(gm_RSAVerify(h, &pub, 0x03, digest.data(), 32, sig, 128), 0x0A00001Au);
  EXPECT_EQ(gm_RSAVerify(h, &pub, 0x03, digest.data(), 32, sig, 200), 0x0A000006u);

  // Certificates come back in pieces, the first without its length prefix.
  Bytes cert(3000);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(gm_ImportCertificate(c, 1, cert.data(), 3000), 0u);
  n = 0;
  ASSERT_EQ(gm_ExportCertificate(c, 1, nullptr, &n), 0u);
  EXPECT_EQ(n, 3000u);
  Bytes back(3000);
  // n still holds 3000 from the size query and serves as the room here.
  ASSERT_EQ(gm_ExportCertificate(c, 1, back.data(), &n), 0u);
  EXPECT_EQ(back, cert);
  EXPECT_EQ(gm_ExportCertificate(c, 0, back.data(), &n), 0x0A00001Cu);

  Bytes ext(264, 0x11);
  EXPECT_EQ(gm_SetContainerExtInfo(c, 0, 264, ext.data()), 0u);
  Bytes extBack(264);
  EXPECT_EQ(gm_GetContainerExtInfo(c, 0, 264, extBack.data()), 0u);
  EXPECT_EQ(extBack, ext);

  EXPECT_EQ(gm_DeleteCertificate(c, 1), 0u);
  EXPECT_EQ(gm_DeleteKeyPair(c, 1), 0u);
  EXPECT_EQ(gm_CloseContainer(c), 0u);
  EXPECT_EQ(gm_GetContainerInfo(c, &type, &sb, &eb, &sc, &ec), 0x0A000005u);
  // Deleting by name also ends the handle c2, still open on that container, just as closing ended
  // c.
  EXPECT_EQ(gm_DeleteContainer(app, "second"), 0u);
  EXPECT_EQ(gm_GetContainerInfo(c2, &type, &sb, &eb, &sc, &ec), 0x0A000005u);
}

TEST_F(SkapiApplications, SessionKeysAndNoRoom) {
  realToken("a", "token-a");
  const DEVHANDLE h = connect("token-a");
  const HAPPLICATION app = application(h);
  uint32_t retries = 0;
  ASSERT_EQ(gm_VerifyPIN(app, kUserPin, "user-pin", &retries), 0u);
  HCONTAINER c = 0;
  ASSERT_EQ(gm_CreateContainer(app, "keys", &c), 0u);
  const Bytes key(32, 0x42);
  HANDLE k = 0;
  sim_->clearRequests("a");
  // 0x103 has no row in kAlgMap and is not in kTokenAlgs, so it is refused before any request goes
  // out.
  EXPECT_EQ(gm_SetSymmKey(c, key.data(), 0x103, &k), 0x0A000006u);
  EXPECT_TRUE(take("a").empty());
  std::vector<HANDLE> keys;
  // Eight keys fill the token; the ninth below fits only because one of them is given up.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(gm_SetSymmKey(c, key.data(), 0x4001, &k), 0u);
    keys.push_back(k);
  }
  // The token is full. Key 8 is this process's and idle: it makes room, and its handle ends.
  ASSERT_EQ(gm_SetSymmKey(c, key.data(), 0x4001, &k), 0u);
  EXPECT_EQ(gm_CloseHandle(keys.back()), 0x0A000005u);
  // Keys that belong to another process are never evicted.
  for (HANDLE each : keys) {
    if (each == keys.back()) continue;
    EXPECT_EQ(gm_CloseHandle(each), 0u);
  }
  EXPECT_EQ(gm_CloseHandle(k), 0u);
  skapi::gm_FreeRegistry();  // forgets the handles, keeps the token's keys: another process's keys now
  const DEVHANDLE h2 = connect("token-a");
  HAPPLICATION app2 = 0;
  ASSERT_EQ(gm_OpenApplication(h2, "RSA", &app2), 0u);
  HCONTAINER c3 = 0;
  ASSERT_EQ(gm_OpenContainer(app2, "keys", &c3), 0u);
  // The closes above emptied the token, so eight keys fit again. Clearing the registry then leaves
  // them on the token with no record in this process.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(gm_SetSymmKey(c3, key.data(), 0x4001, &k), 0u);
  skapi::gm_FreeRegistry();
  const DEVHANDLE h3 = connect("token-a");
  ASSERT_EQ(gm_OpenApplication(h3, "RSA", &app2), 0u);
  ASSERT_EQ(gm_OpenContainer(app2, "keys", &c3), 0u);
  // With no record of a key that this process could give up, nothing is evicted and the call fails
  // for want of room.
  EXPECT_EQ(gm_SetSymmKey(c3, key.data(), 0x4001, &k), 0x0A000030u);
}

}  // namespace
