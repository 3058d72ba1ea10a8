// The firmware behind the device folder: raw APDUs through the transports a USB token is reached with,
// the direct cipher channel, several processes at once, and what the request records keep.
#include <plat/namedmutex.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "card_fixture.h"
#include "hiddev/device_registry.h"
#include "hiddev/device_winhid.h"
#include "hiddev/device_winscsi.h"
#include "hidsim/simulator.h"

namespace {

using namespace cardtest;
using hidsim::Transport;

// Drives simulated tokens from the host side: a test attaches a firmware object to a simulator
// working in a temporary folder, opens the token's interface path with a hiddev device class, and
// sends it APDUs or bulk cipher data. It then checks the result from the other end, through the
// simulator's request records or the firmware's own state. The folder is passed through
// VELMORIN_DEVICE_DIR, so that has to be set before a device is opened. Two tests bring in other
// processes, peers sharing tokens and the hid-token-sim program. The string here names the device
// kinds to look for, for dev_refresh and the peers alike.
constexpr const char* kAllKinds = "tr5400,unused,vid_055c&pid_db08|vid_055c&pid_e618|vid_e854&pid_1250";

class Folder : public ::testing::Test {
 protected:
  // setenv changes the whole process, so each test overwrites the folder that the one before it
  // left there.
  void SetUp() override {
    testsupport::uniqueIpcPrefix();
    setenv("VELMORIN_DEVICE_DIR", dir_.path().c_str(), 1);
    sim_ = std::make_unique<hidsim::Simulator>(dir_.path());
  }
  // Registered devices go first, while the simulator behind them still exists; the folder of the
  // named mutexes goes last.
  void TearDown() override {
    hiddev::dev_refresh("");  // nothing is found: every device of the test is pruned
    sim_.reset();
    plat::NamedMutex::removePrefixFolder();
  }
  // Each call makes a separate token that accepts proofs made with kTestAuthKey. The pointer is
  // shared, so a test can keep it and seed or inspect the state after attach has been given its
  // copy.
  std::shared_ptr<hidsim::TokenFirmware> firmware() {
    hidsim::FirmwareConfig config;
    hidsim::Key16 key;
    std::copy(kTestAuthKey.begin(), kTestAuthKey.end(), key.begin());
    config.devAuthKey = key;
    return std::make_shared<hidsim::TokenFirmware>(config);
  }
  // Plugs in a token and opens it with the device class its transport needs. The caller owns the
  // device object, but the token belongs to the simulator and stays plugged in when that object is
  // destroyed. A failed open is recorded without ending the test, and the device is returned all
  // the same.
  std::unique_ptr<hiddev::device_base> attach(Transport t, const std::string& id,
                                              std::shared_ptr<hidsim::Firmware> fw) {
    hidsim::TokenConfig c;
    c.id = id;
    c.transport = t;
    c.firmware = std::move(fw);
    sim_->attach(c);
    const std::string path = sim_->interfacePath(id);
    std::unique_ptr<hiddev::device_base> d;
    switch (t) {
      case Transport::Report1093:
        d = std::make_unique<hiddev::device_winhid>(path);
        break;
      case Transport::Report65:
        d = std::make_unique<hiddev::device_winhid_hs>(path);
        break;
      case Transport::Feature65:
        d = std::make_unique<hiddev::device_winhid_ctrl_io>(path);
        break;
      case Transport::Cdrom:
        d = std::make_unique<hiddev::device_winscsi>(path);
        break;
    }
    EXPECT_EQ(d->open(), 0) << id;
    d->set_timeout(5000);
    return d;
  }
  // The length goes in as the buffer's capacity and comes back as the size of the reply including
  // its status word. Ten bytes ending in 90 00 thus become 8 bytes of data and sw 0x9000. Fewer
  // than two bytes cannot hold a status, so that counts as a failure.
  static Reply send(hiddev::device_base& d, const Bytes& a) {
    Bytes reply(2048);
    size_t length = reply.size();
    if (d.transact(a.data(), a.size(), reply.data(), &length) != 0 || length < 2) {
      ADD_FAILURE() << "transact";
      return {};
    }
    return {Bytes(reply.begin(), reply.begin() + static_cast<long>(length) - 2),
            static_cast<uint16_t>(reply[length - 2] << 8 | reply[length - 1])};
  }
  // A proof is only accepted right after its challenge. The tests call this inside the proof's
  // arguments, so it runs just before the command that uses it, with nothing in between.
  static Bytes challenge(hiddev::device_base& d) { return send(d, apdu(0x80, 0x50, 0, 0, {}, 8)).data; }

  testsupport::TempDir dir_{"hidfolder"};
  std::unique_ptr<hidsim::Simulator> sim_;
};

TEST_F(Folder, EveryTransportCarriesTheCommandSetAndRecordsNoSecret) {
  for (Transport t : {Transport::Report1093, Transport::Report65, Transport::Feature65, Transport::Cdrom}) {
    const std::string id = hidsim::Simulator::transportName(t);
    SCOPED_TRACE(id);
    auto d = attach(t, id, firmware());
    EXPECT_EQ(send(*d, apdu(0x80, 0x04, 0, 0, {}, 0)).data.size(), 288u);
    EXPECT_EQ(send(*d, apdu(0x80, 0x10, 0, 0, devAuthProof(kTestAuthKey, challenge(*d)))).sw, 0x9000);
    EXPECT_EQ(send(*d, apdu(0x80, 0x20, 0, 0, appBlock("RSA", "12345678", 10, "kwelt", 10))).sw, 0x9000);
    Reply open = send(*d, apdu(0x80, 0x26, 0, 0, bytesOf("RSA"), 10));
    ASSERT_EQ(open.data.size(), 10u);
    // The application id is the last two of the ten bytes, already in the big-endian form that
    // later commands take.
    const Bytes app(open.data.begin() + 8, open.data.end());
    EXPECT_EQ(send(*d, apdu(0x80, 0x18, 0, 1, cat(app, verifyProof("kwelt", challenge(*d))))).sw, 0x9000);

    // A full piece of 1024 bytes each way.
    Bytes block = bytesOf("PRIOBJ0");
    // The name fills a fixed field of 32 bytes, padded with zeros. With the size in big-endian and
    // the two rights in little-endian order the block comes to 32 + 4 + 4 + 4 = 44 bytes. Rights
    // of 0x10 require the user PIN, which was verified above.
    block.resize(32, 0);
    ASSERT_EQ(
        send(*d, apdu(0x80, 0x30, app[0], app[1], cat(cat(cat(block, be32(1024)), le32(0x10)), le32(0x10))))
            .sw,
        0x9000);
    Bytes content(1024);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ 0x5A);
    const Bytes name = bytesOf("PRIOBJ0");
    // The fields are application id, offset, name length, name, content length and content: 2 + 2
    // + 2 + 7 + 2 + 1024 = 1039 bytes of data, so this request is larger than the piece it
    // carries.
    EXPECT_EQ(send(*d, apdu(0x80, 0x3A, 0, 0,
                            cat(cat(cat(cat(app, be16(0)), be16(7)), name), cat(be16(1024), content))))
                  .sw,
              0x9000);
    Reply read =
        send(*d, apdu(0x80, 0x38, 0, 0, cat(cat(cat(cat(app, be16(0)), be16(1024)), be16(7)), name), 1024));
    EXPECT_EQ(read.sw, 0x9000);
    EXPECT_EQ(read.data, content);

    for (const auto& r : sim_->requests(id)) {
      // Byte 1 is the instruction: device authentication, PIN verification and application
      // creation carry proofs or PINs. Their records must be cut to the four header bytes, while
      // other commands must not be marked as withheld.
      const bool secret = r.apdu[1] == 0x10 || r.apdu[1] == 0x18 || r.apdu[1] == 0x20;
      EXPECT_EQ(r.withheld, secret) << hexOf(r.apdu);
      if (secret) {
        EXPECT_EQ(r.apdu.size(), 4u);
      }
    }
    // The nine bytes are the 4-byte header, a 3-byte extended data length and a 2-byte expected
    // length. The 15 are id, offset, count and name length at two bytes each, plus the 7
    // characters of the name.
    EXPECT_EQ(sim_->requests(id).back().apdu.size(), 9u + 15u);  // ReadFile: whole
  }
}

TEST_F(Folder, DirectChannelRunsTheSessionKeysCipher) {
  auto fw = firmware();
  // Seeding the state directly spares the device authentication and the creation command. The
  // first application gets id 1, which is used below.
  fw->withState([](hidsim::TokenState& s) { s.addApplication("RSA", "12345678", "kwelt"); });
  auto d = attach(Transport::Cdrom, "cd", fw);
  uint32_t max = 0;
  ASSERT_EQ(d->direct_max_size(&max), 0);
  EXPECT_EQ(max, 0x4000u);

  const Bytes app = be16(1);
  Reply cont = send(*d, apdu(0x80, 0x42, 0, 0, cat(app, bytesOf(hidsim::kSessionKeyContainer)), 2));
  const Bytes ids = cat(app, cont.data);
  const Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c"), iv = unhex("000102030405060708090a0b0c0d0e0f");
  // The key travels in a field of 32 bytes, so a 16-byte AES key is followed by 16 zeros. The
  // reply is the key's id, which completes the ids that the cipher commands start with.
  Reply k = send(*d, apdu(0xC0, 0x12, 0, 0, cat(cat(ids, be32(0x80000112)), cat(key, Bytes(16, 0))), 0));
  ASSERT_EQ(k.sw, 0x9000);
  const Bytes keyIds = cat(ids, k.data);
  // IV length, IV and two parameters; encryption and decryption start from the same tail, so both
  // begin with the same chaining value.
  const Bytes initTail = cat(cat(cat(be16(16), iv), be32(1)), be32(0));

  Bytes data(4000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  // Bulk blocks through the channel, the rest and the padding through EncryptFinal.
  ASSERT_EQ(d->direct_control(1), 0);
  ASSERT_EQ(send(*d, apdu(0x80, 0xA4, 0, 0, cat(keyIds, initTail))).sw, 0x9000);
  Bytes out(3984);
  size_t outLength = out.size();
  // 3984 bytes are 249 whole blocks, leaving the 250th for EncryptFinal. That call must continue
  // the chain from the channel's last block and add a full block of padding, since 4000 is a
  // multiple of 16: 3984 + 32 = 4016 bytes, as openssl produces with its default padding.
  ASSERT_EQ(d->direct_crypt(0x80000112, 1, data.data(), 3984, out.data(), &outLength), 0);
  Reply last = send(*d, apdu(0x80, 0xAA, 0, 0, cat(keyIds, Bytes(data.end() - 16, data.end())), 0));
  ASSERT_EQ(d->direct_control(0), 0);
  EXPECT_EQ(fw->lastDirectControl(), 0);
  const Bytes cipher = cat(out, last.data);

  testsupport::writeFile(dir_.file("plain"), std::string(data.begin(), data.end()));
  auto r = testsupport::runCommand({"openssl", "enc", "-aes-128-cbc", "-K", hexOf(key), "-iv", hexOf(iv),
                                    "-in", dir_.file("plain"), "-out", dir_.file("cipher")});
  ASSERT_EQ(r.exitCode, 0) << r.describe();
  EXPECT_EQ(cipher, bytesOf(testsupport::readFile(dir_.file("cipher"))));

  // Back through the channel, the last block through DecryptFinal; the wrong algorithm is refused.
  ASSERT_EQ(send(*d, apdu(0x80, 0xAC, 0, 0, cat(keyIds, initTail))).sw, 0x9000);
  out.resize(4000);
  outLength = out.size();
  // The refusal must leave the chaining value alone, because the next call decrypts the same data
  // from the start without a new init. The length is set again in between, as the call may have
  // changed it.
  EXPECT_NE(d->direct_crypt(0x80000111, 0, cipher.data(), 4000, out.data(), &outLength), 0);
  outLength = out.size();
  ASSERT_EQ(d->direct_crypt(0x80000112, 0, cipher.data(), 4000, out.data(), &outLength), 0);
  // The last 16 bytes are nothing but padding, so DecryptFinal returns no data and the 4000 bytes
  // from the channel are already the whole plaintext.
  Reply tail = send(*d, apdu(0x80, 0xB2, 0, 0, cat(keyIds, Bytes(cipher.end() - 16, cipher.end())), 0));
  EXPECT_EQ(cat(out, tail.data), data);
}

TEST_F(Folder, SeveralProcessesAtOnce) {
  Bytes content(300);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 11);
  std::vector<std::thread> peers;
  std::vector<testsupport::CommandResult> results;
  std::vector<std::string> paths;
  for (Transport t : {Transport::Report1093, Transport::Report65, Transport::Cdrom}) {
    auto fw = firmware();
    // A token as other software left it: an application with one public file.
    fw->withState([&](hidsim::TokenState& s) {
      s.addApplication("RSA", "12345678", "kwelt").files.push_back({"PUBOBJ0", 0xFF, 0xFF, content});
    });
    // The returned device is dropped at once; only the plugged-in token is wanted, for the peers
    // to open.
    attach(t, hidsim::Simulator::transportName(t), fw);
    paths.push_back(sim_->interfacePath(hidsim::Simulator::transportName(t)));
  }
  // Three peers for each of three tokens. The vector gets its full size before a thread starts, so
  // each thread writes its own element and nothing is reallocated under it.
  results.resize(paths.size() * 3);
  for (size_t i = 0; i < results.size(); ++i)
    peers.emplace_back([&, i] {
      results[i] = testsupport::runCommand(
          {HID_TOKEN_PEER, kAllKinds, paths[i % paths.size()], "40", "1", "PUBOBJ0", hexOf(content)});
    });
  for (auto& p : peers) p.join();
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].exitCode, 0) << paths[i % paths.size()] << "\n" << results[i].describe();
  // Three peers with 40 rounds of two requests make 240 records per token; a lost or repeated
  // request changes the count.
  for (Transport t : {Transport::Report1093, Transport::Report65, Transport::Cdrom})
    EXPECT_EQ(sim_->requests(hidsim::Simulator::transportName(t)).size(), 3u * 40u * 2u)
        << hidsim::Simulator::transportName(t);
}

TEST_F(Folder, UnplugEndsTheVerificationButKeepsTheToken) {
  auto fw = firmware();
  fw->withState([](hidsim::TokenState& s) {
    s.addApplication("RSA", "12345678", "kwelt").files.push_back({"PRIOBJ0", 0x10, 0x10, Bytes(4, 1)});
  });
  auto d = attach(Transport::Report65, "t", fw);
  // The hex holds offset 0, count 4 and name length 7, between the application id and the name.
  const Bytes read = apdu(0x80, 0x38, 0, 0, cat(cat(be16(1), unhex("000000040007")), bytesOf("PRIOBJ0")), 4);
  EXPECT_EQ(send(*d, read).sw, 0x6982);
  ASSERT_EQ(send(*d, apdu(0x80, 0x18, 0, 1, cat(be16(1), verifyProof("kwelt", challenge(*d))))).sw, 0x9000);
  EXPECT_EQ(send(*d, read).data, Bytes(4, 1));
  sim_->unplug("t");
  sim_->plug("t");
  ASSERT_EQ(d->open(), 0);
  // The status is again the one for missing rights, so the file is still there and only the
  // verification is gone.
  EXPECT_EQ(send(*d, read).sw, 0x6982);
}

// hid-token-sim with a state file: runs until "quit" on its standard input.
class SimProgram {
 public:
  SimProgram(const std::string& dir, const std::string& options, const std::string& log) {
    const std::string command = std::string(VELMORIN_BIN_DIR) + "/hid-token-sim --dir " + dir + " --log " +
                                log + " --token " + options + " > /dev/null";
    // popen succeeds as soon as the shell starts, so a program that cannot run shows up in the
    // status from quit, not as a null pipe.
    pipe_ = popen(command.c_str(), "w");
    EXPECT_NE(pipe_, nullptr);
  }
  ~SimProgram() { quit(); }
  // pclose waits for the program to end, so its log and state file can be read afterwards.
  // Clearing the pipe makes a second call, such as the destructor's after an explicit quit, return
  // -1 and do nothing.
  int quit() {
    if (!pipe_) return -1;
    std::fputs("quit\n", pipe_);
    int status = pclose(pipe_);
    pipe_ = nullptr;
    return status;
  }

 private:
  FILE* pipe_ = nullptr;
};

// The registered device of the program's token, open; null when it did not appear in 10 s.
hiddev::device_base* programToken(const std::string& descriptionFile) {
  // The refresh looks only once, so the description file has to exist before it runs.
  for (int i = 0; i < 200 && !testsupport::fileExists(descriptionFile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hiddev::dev_refresh(kAllKinds);
  hiddev::device_base* d = nullptr;
  // Taking the first device is enough because the folder holds a single token. The registry keeps
  // the device, so the caller must not delete it.
  hiddev::dev_first(&d, hiddev::STATE_ANY);
  if (d && hiddev::dev_open(d) != 0) d = nullptr;
  if (d) d->set_timeout(5000);
  return d;
}

TEST_F(Folder, ProgramKeepsATokenAcrossRestartsAndLogsNoSecret) {
  const std::string devices = dir_.makeDir("program"), state = dir_.file("token.state"),
                    log = dir_.file("sim.log");
  // A folder of its own keeps the program's token apart from the fixture's simulator. Both
  // variables are set before the program starts, as it inherits them.
  setenv("VELMORIN_DEVICE_DIR", devices.c_str(), 1);
  setenv("VELMORIN_HID_SETTINGS", dir_.file("no-settings.conf").c_str(), 1);  // the built-in key
  const Bytes builtInKey = bytesOf("1234567812345678");
  const std::string options = "id=p,transport=hid1093,label=Persisted,state=" + state;
  {
    SimProgram program(devices, options, log);
    hiddev::device_base* d = programToken(devices + "/p.dev");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(send(*d, apdu(0x80, 0x10, 0, 0, devAuthProof(builtInKey, challenge(*d)))).sw, 0x9000);
    ASSERT_EQ(send(*d, apdu(0x80, 0x20, 0, 0, appBlock("RSA", "12345678", 10, "kwelt", 10))).sw, 0x9000);
    ASSERT_EQ(send(*d, apdu(0x80, 0x18, 0, 1, cat(be16(1), verifyProof("kwelt", challenge(*d))))).sw, 0x9000);
    Bytes block = bytesOf("PRIOBJ0");
    block.resize(32, 0);
    ASSERT_EQ(send(*d, apdu(0x80, 0x30, 0, 1, cat(cat(cat(block, be32(4)), le32(0x10)), le32(0x10)))).sw,
              0x9000);
    // Application 1, offset 0 and name length 7 precede the name; content length 4 and the content
    // follow it.
    ASSERT_EQ(send(*d, apdu(0x80, 0x3A, 0, 0,
                            cat(cat(unhex("000100000007"), bytesOf("PRIOBJ0")), unhex("0004cafef00d"))))
                  .sw,
              0x9000);
    EXPECT_EQ(program.quit(), 0);
  }
  // Drops the device of the ended program, so that the lookup below opens the restarted one.
  hiddev::dev_refresh("");
  {
    SimProgram program(devices, options, log);
    hiddev::device_base* d = programToken(devices + "/p.dev");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(send(*d, apdu(0x80, 0x04, 1, 0, {}, 0)).data.size(), 64u);
    const Bytes read = apdu(0x80, 0x38, 0, 0, cat(unhex("0001000000040007"), bytesOf("PRIOBJ0")), 4);
    // Missing rights, not a missing file: the file came back from the state, the verification did
    // not.
    EXPECT_EQ(send(*d, read).sw, 0x6982);
    ASSERT_EQ(send(*d, apdu(0x80, 0x18, 0, 1, cat(be16(1), verifyProof("kwelt", challenge(*d))))).sw, 0x9000);
    EXPECT_EQ(send(*d, read).data, unhex("cafef00d"));
    EXPECT_EQ(program.quit(), 0);
  }
  unsetenv("VELMORIN_HID_SETTINGS");
  const std::string text = testsupport::readFile(log);
  EXPECT_NE(text.find("p VerifyPin 80180001 data withheld -> 9000"), std::string::npos) << text;
  EXPECT_NE(text.find("p WriteFile"), std::string::npos) << text;
  // The log prints data as hex, so the PINs are searched for in that form.
  EXPECT_EQ(text.find(hexOf(bytesOf("kwelt"))), std::string::npos) << text;
  EXPECT_EQ(text.find(hexOf(bytesOf("12345678"))), std::string::npos) << text;
}

}  // namespace
