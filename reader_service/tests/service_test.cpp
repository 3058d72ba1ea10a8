/*
 * Runs the reader service inside the test process with simulated tokens and checks what it leaves
 * behind: its records, the shared slot map, the readers' card states, the certificate stores, the
 * trace and the messages it says. The worker runs on a thread of its own, so a test makes a
 * change, polls with waitUntil until a sign of that change shows, and then asserts the details.
 * Settings and token contents have to be prepared before startService, since onToken finalises the
 * module when it is done. The key provider encoding is tested on its own, without a service.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "service_fixture.h"

namespace rdrsvc_test {
namespace {

using rdrsvc::kUnknownUnit;

// Keeps all 16 serial bytes, zeros included, so a cleared entry compares equal to sixteen zero
// characters and not to an empty string.
std::string serialText(const rdrsvc::SlotMapEntry& e) {
  return std::string(e.serial.begin(), e.serial.end());
}

TEST_F(ReaderServiceTest, TokensFollowTheReadersAsTheyArePluggedAndUnplugged) {
  attach(1);
  attach(2);
  startService();
  // Records fill from the lowest free one, so a bound record 1 implies that record 0 is bound too.
  // The unit is awaited as well because the snapshot below is compared with the slot map's units.
  ASSERT_TRUE(
      waitUntil([&] { return svc_->records()[1].bound == 1 && svc_->records()[1].unit != kUnknownUnit; }));
  auto paths = svc_->readerPaths();
  ASSERT_EQ(paths.size(), 4u);
  auto records = svc_->records();
  // Compared as a set, because either token may come first and take record 0.
  std::set<std::string> bound = {serialOfRecord(0), serialOfRecord(1)};
  EXPECT_EQ(bound, (std::set<std::string>{serialOf(1), serialOf(2)}));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].devicePath, paths[i]);
    EXPECT_EQ(entry(i).unit, records[i].unit);
    EXPECT_EQ(serialText(entry(i)), serialOfRecord(i));
  }
  EXPECT_NE(records[0].unit, records[1].unit);
  ASSERT_TRUE(waitUntil([&] { return cardPresent(paths[0]) && cardPresent(paths[1]); }));
  ASSERT_TRUE(waitUntil([&] { return readerState(paths[2]) == plat::smclib::SCARD_ABSENT; }));
  EXPECT_EQ(readerState(paths[3]), plat::smclib::SCARD_ABSENT);
  // Entries of readers without a token stay zero until the first rewrite.
  EXPECT_EQ(entry(2).unit, 0);
  EXPECT_EQ(serialText(entry(3)), std::string(16, '\0'));

  // Unplugging the first record's token frees its reader; every entry is rewritten.
  std::string first = serialOfRecord(0);
  // The simulator knows tokens by ID, not by serial, so the serial found in record 0 is turned
  // back into the ID to unplug.
  std::string firstId = first == serialOf(1) ? "tok1" : "tok2";
  sim_->unplug(firstId);
  ASSERT_TRUE(waitUntil([&] { return svc_->records()[0].bound == 0; }));
  EXPECT_EQ(svc_->records()[0].unit, kUnknownUnit);
  EXPECT_EQ(entry(0).unit, kUnknownUnit);
  EXPECT_EQ(serialText(entry(0)), std::string(16, '\0'));
  EXPECT_EQ(entry(2).unit, kUnknownUnit);
  EXPECT_EQ(serialText(entry(1)), serialOfRecord(1));
  ASSERT_TRUE(waitUntil([&] { return readerState(paths[0]) == plat::smclib::SCARD_ABSENT; }));
  EXPECT_TRUE(cardPresent(paths[1]));

  // A new token takes the first free record; the old one, plugged again, the next free one.
  attach(3);
  ASSERT_TRUE(waitUntil([&] { return svc_->records()[0].bound == 1; }));
  EXPECT_EQ(serialOfRecord(0), serialOf(3));
  EXPECT_EQ(serialText(entry(0)), serialOf(3));
  ASSERT_TRUE(waitUntil([&] { return cardPresent(paths[0]); }));
  // Record 0 now belongs to token 3 and record 1 was never freed, so the returning token has to
  // land in record 2 and not in its old place.
  sim_->plug(firstId);
  ASSERT_TRUE(waitUntil([&] { return svc_->records()[2].bound == 1; }));
  EXPECT_EQ(serialOfRecord(2), first);
  EXPECT_EQ(entry(2).unit, svc_->records()[2].unit);
  ASSERT_TRUE(waitUntil([&] { return cardPresent(paths[2]); }));
  EXPECT_EQ(readerState(paths[3]), plat::smclib::SCARD_ABSENT);
}

TEST_F(ReaderServiceTest, WithoutFourReadersNoTokenIsBoundAndAStopStillEndsTheWorker) {
  // Takes away the first reader and leaves the loop at once, so three of the four remain.
  for (int node : dm_.nodes()) {
    dm_.pnp(node, IRP_MN_REMOVE_DEVICE);
    break;
  }
  attach(1);
  startService();
  ASSERT_TRUE(waitUntil([&] { return svc_->readerPaths().size() == 3; }));
  EXPECT_EQ(svc_->records()[0].bound, 0);
  svc_->stop();
  EXPECT_TRUE(svc_->workerEnded());
}

TEST_F(ReaderServiceTest, AModuleThatCannotLoadIsRetriedUntilAStop) {
  settings_.modulePath = dir_->file("missing.so");
  svc_ = std::make_unique<rdrsvc::VcrService>(dm_, settings_);
  // Called directly first to check the result code, which start() does not give: it returns only
  // success or failure.
  EXPECT_EQ(svc_->loadTokenModule(), rdrsvc::kLoadNoLibrary);
  // start() keeps retrying on the calling thread, so the stop has to come from another one. The
  // delay gives start() time to begin its attempts.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    svc_->stop();
  });
  // An EXPECT lets the test go on to the join after a failure; an ASSERT would return here and
  // destroy a joinable thread, which terminates the process.
  EXPECT_FALSE(svc_->start());
  stopper.join();
}

TEST_F(ReaderServiceTest, CertificatesWithAKeyOnTheTokenReachBothStoresWithTheirContainer) {
  attach(1);
  TestCert withKey = makeCert("with key"), withoutKey = makeCert("without key"),
           ms = makeCert("minidriver container");
  const std::string id1("\x01\xA2\x3B\xC4\x55", 5), id2("\x09\x09", 2), id3("\x07\x07\x07\x07", 4);
  onToken([&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    storeCert(f, s, withKey, id1, "MyCertificate1", true);
    storeCert(f, s, withoutKey, id2, "No key for me", false);
    storeCert(f, s, ms, id3, "key1_ms_cont", true);
  });
  startService();

  plat::CertStore user, machine;
  ASSERT_EQ(user.open(plat::StoreLocation::CurrentUser, "MY"), 0);
  ASSERT_EQ(machine.open(plat::StoreLocation::LocalMachine, "MY"), 0);
  ASSERT_TRUE(waitUntil([&] { return machine.certificates().size() == 2; })) << trace();
  ASSERT_TRUE(waitUntil([&] { return trace().find("3 certs found on the token") != std::string::npos; }));
  // Two certificates into two stores each, every one with its property.
  ASSERT_TRUE(waitUntil([&] {
    // A count of two certificates in the machine store says nothing about their properties, so the
    // four success lines are awaited before any property is read. Each poll searches one copy of
    // the trace, so the text cannot change during the count.
    std::string t = trace();
    size_t n = 0;
    for (size_t at = t.find("Cert was added to the store successfully"); at != std::string::npos;
         at = t.find("Cert was added to the store successfully", at + 1))
      ++n;
    return n == 4;
  }));
  EXPECT_EQ(user.certificates().size(), 2u);
  struct Want {
    const TestCert* cert;
    std::string container;
  } wants[] = {{&withKey, "MyCertifi1a2e1"}, {&ms, "key1"}};
  // The first expected name is as long as its 14-character label: the label's first nine
  // characters "MyCertifi", then "1a2" from the ID bytes 01 A2, then the label's last two, "e1".
  // The second is the part of the label before "_ms_cont".
  for (const auto& w : wants) {
    for (auto* store : {&user, &machine}) {
      auto raw = store->certificateProperty(w.cert->der, rdrsvc::kKeyProvInfoProperty);
      ASSERT_TRUE(raw.has_value()) << w.container;
      auto info = rdrsvc::decodeKeyProvInfo(*raw);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->containerName, rdrsvc::widen(w.container));
      EXPECT_EQ(info->provName, rdrsvc::widen("Microsoft Base Smart Card Crypto Provider"));
      EXPECT_EQ(info->provType, 1u);
      EXPECT_EQ(info->flags, 0u);
      EXPECT_EQ(info->provParamCount, 0u);
      EXPECT_EQ(info->keySpec, 1u);
    }
  }
  EXPECT_FALSE(machine.certificateProperty(withoutKey.der, rdrsvc::kKeyProvInfoProperty).has_value());
  EXPECT_NE(trace().find("The container is created by MS"), std::string::npos);
  EXPECT_NE(trace().find("Cert was added to the store successfully"), std::string::npos);
  // One line for each certificate copied or skipped, with the reason for a skip.
  ASSERT_TRUE(waitUntil([&] { return said("certificate ").size() == 3; }));
  EXPECT_EQ(said("certificate "),
            (std::vector<std::string>{
                "certificate \"MyCertificate1\" copied to the MY stores of the console user and of the "
                "machine (container MyCertifi1a2e1)",
                "certificate \"No key for me\" skipped: the token holds no public key with its ID",
                "certificate \"key1_ms_cont\" copied to the MY stores of the console user and of the machine "
                "(container key1)"}));
}

// The two stores are independent: failing to reach the user's store must not keep the certificate
// from the machine's.
TEST_F(ReaderServiceTest, WithNoConsoleUserOnlyTheMachineStoreGetsTheCertificate) {
  // A running logind with no session.
  settings_.logindFolder = dir_->makeDir("logind");
  dir_->makeDir("logind/seats/seat0");
  dir_->makeDir("logind/sessions");
  attach(1);
  TestCert c = makeCert("machine only");
  onToken([&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    storeCert(f, s, c, "\x11\x22", "Machine cert", true);
  });
  startService();
  plat::CertStore user, machine;
  ASSERT_EQ(machine.open(plat::StoreLocation::LocalMachine, "MY"), 0);
  ASSERT_TRUE(waitUntil([&] { return machine.certificates().size() == 1; })) << trace();
  ASSERT_EQ(user.open(plat::StoreLocation::CurrentUser, "MY"), 0);
  EXPECT_TRUE(user.certificates().empty());
  EXPECT_NE(trace().find("Cant query user token failed"), std::string::npos);
  EXPECT_NE(trace().find("Installing certificate failed (CERT_SYSTEM_STORE_CURRENT_USER)"),
            std::string::npos);
  // This message is awaited separately, since the certificate can be in the store before the
  // outcome of both copies is reported.
  ASSERT_TRUE(waitUntil([&] { return !said("certificate ").empty(); }));
  EXPECT_EQ(said("certificate "),
            std::vector<std::string>{"certificate \"Machine cert\" copied to the MY store of "
                                     "the machine only (container Machine11); the console "
                                     "user's: no user at the console"});
}

TEST_F(ReaderServiceTest, WhileThePropagationServiceRunsTheCopyIsLeftToIt) {
  // The running service is looked up by its image path, so a copy of sleep placed at that path and
  // made executable can play its part.
  testsupport::writeFile(settings_.certPropServiceImage, testsupport::readFile("/bin/sleep"));
  chmod(settings_.certPropServiceImage.c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    execl(settings_.certPropServiceImage.c_str(), "CertPropSvc", "30", static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  // Until the exec happens the child still runs the test's own image, so the service must not
  // start before the lookup finds it.
  ASSERT_TRUE(waitUntil([&] { return !plat::findProcessesByImage(settings_.certPropServiceImage).empty(); }));
  attach(1);
  TestCert c = makeCert("left alone");
  onToken(
      [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) { storeCert(f, s, c, "\x11\x22", "Left alone", true); });
  startService();
  // The result is kept and asserted only after the child is killed and reaped, because a failing
  // ASSERT here would leave it running.
  bool seen = waitUntil([&] { return trace().find("cert prop is running") != std::string::npos; });
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(seen);
  // A present card shows that the token was handled, so the empty store below is not just a token
  // that went unnoticed.
  ASSERT_TRUE(waitUntil([&] { return cardPresent(svc_->readerPaths()[0]); }));
  plat::CertStore machine;
  ASSERT_EQ(machine.open(plat::StoreLocation::LocalMachine, "MY"), 0);
  EXPECT_TRUE(machine.certificates().empty());
  EXPECT_EQ(trace().find("Trying to enumerate certs"), std::string::npos);
}

TEST_F(ReaderServiceTest, ACertificateThreadForASlotAbove64EndsAtOnce) {
  startService();
  // Uses the started service's module functions and runs the thread body on the calling thread, so
  // the trace can be checked right after each call. Slot 65 is refused by number; slot 3 passes
  // that check and fails at opening a session.
  rdrsvc::CertPropagation prop(svc_->functions(), settings_.logindFolder);
  prop.tokenCertThread(65);
  EXPECT_NE(trace().find("Slot is invalid 65"), std::string::npos);
  prop.tokenCertThread(3);  // no token there
  EXPECT_NE(trace().find("Openning session failed with"), std::string::npos);
}

TEST(KeyProvInfoTest, EncodingRoundTripsAndRefusesTruncation) {
  rdrsvc::KeyProvInfo info{u"Cont", u"Prov", 1, 0, 0, 1};
  std::string bytes = rdrsvc::encodeKeyProvInfo(info);
  // Each name takes four UTF-16 units and a terminator, (4 + 1) * 2 = 10 bytes; the four 32-bit
  // numbers take 16.
  EXPECT_EQ(bytes.size(), 10u + 10u + 16u);
  auto back = rdrsvc::decodeKeyProvInfo(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->containerName, u"Cont");
  EXPECT_EQ(back->keySpec, 1u);
  EXPECT_FALSE(rdrsvc::decodeKeyProvInfo(bytes.substr(0, bytes.size() - 1)).has_value());
}

}  // namespace
}  // namespace rdrsvc_test

namespace rdrsvc_test {
namespace {

TEST_F(ReaderServiceTest, AFifthTokenIsBoundOnlyOnceAReaderIsFreeAndItsSlotSignals) {
  for (int n = 1; n <= 5; ++n) attach(n);
  startService();
  // Adds up the bound fields, each 1 for a record in use and 0 for a free one.
  auto boundCount = [&] {
    int n = 0;
    for (const auto& r : svc_->records()) n += r.bound;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return boundCount() == 4; }));
  // Which four tokens get the readers is not fixed, so the one left over is found by elimination.
  std::set<std::string> serials;
  for (size_t i = 0; i < 4; ++i) serials.insert(serialOfRecord(i));
  std::string left;
  for (int n = 1; n <= 5; ++n)
    if (!serials.count(serialOf(n))) left = serialOf(n);
  ASSERT_FALSE(left.empty());
  // Free the second record's reader; the fifth token takes it once its slot signals. It leaves first, so
  // that once the second token's removal is seen, so is its own, and it comes back as an arrival.
  std::string second = serialOfRecord(1);
  // The serial's fixed part is 12 characters long, so token 5's "TV00000000001005" leaves "1005",
  // and taking off 1000 gives "tok5".
  std::string leftId = "tok" + std::to_string(std::stoi(left.substr(12)) - 1000);
  sim_->unplug(leftId);
  sim_->unplug("tok" + std::to_string(std::stoi(second.substr(12)) - 1000));
  ASSERT_TRUE(waitUntil([&] { return svc_->records()[1].bound == 0; }));
  sim_->plug(leftId);
  ASSERT_TRUE(waitUntil([&] { return serialOfRecord(1) == left; })) << trace();
  // Still four: the swap in record 1 has not cost the other three tokens their readers.
  EXPECT_EQ(boundCount(), 4);
  EXPECT_EQ(serialText(entry(1)), left);
}

}  // namespace
}  // namespace rdrsvc_test
