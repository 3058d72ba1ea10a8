// The exports over the scriptable module: what no real module can be made to show.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "host.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe_test;
using testsupport::TempDir;

namespace {

// A started library and the double's script and call log, all in the test's own folder.
struct FakeSetup {
  // Must stay declared before host: members are built in declaration order, and prepare() already
  // needs the folder while host is being initialised. Destruction runs the other way, so the host
  // goes before its folder.
  TempDir dir{"kmtvxe"};
  Host host;
  explicit FakeSetup(const std::string& script, const std::string& cfg = "") : host(prepare(script), cfg) {
    EXPECT_EQ(host.initVXE(), 0);
  }
  // Runs inside the initialiser of host, so the script file and both environment variables exist
  // before the library is started.
  std::string prepare(const std::string& script) {
    testsupport::writeFile(dir.file("script"), script);
    setenv("FAKEP11_SCRIPT", dir.file("script").c_str(), 1);
    setenv("FAKEP11_LOG", dir.file("calls").c_str(), 1);
    return dir.path();
  }
  // Reads the log afresh on each use, so the result covers the calls made so far. A log that does
  // not exist yet counts as no calls.
  std::vector<std::string> calls() const {
    std::vector<std::string> v;
    if (!testsupport::fileExists(dir.file("calls"))) return v;
    std::istringstream in(testsupport::readFile(dir.file("calls")));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  // Compares whole lines, so arguments and suffixes such as " injected" have to be part of the
  // text looked for.
  bool called(const std::string& line) const {
    for (const auto& c : calls())
      if (c == line) return true;
    return false;
  }
};

const char kOneSlot[] = "slot 1 1 Acme|reader one\n";

TEST(KmtvxeFake, ConfigurationTextGoesToSetConfigurationStaticFirst) {
  inFreshProcess([] {
    FakeSetup f(kOneSlot);
    ASSERT_EQ(f.host.setCryptoki(fakeModule(), "modules=a;b"), 0);
    auto c = f.calls();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[0], "SetConfigurationStatic modules=a;b");
    EXPECT_EQ(c[1], "C_GetFunctionList");
    EXPECT_EQ(c[2], "C_Initialize");
  });
  inFreshProcess([] {
    // The double reads setconfig as hex and returns it from SetConfigurationStatic. The caller
    // gets the library's own code 529, and the module's 5 shows up only in the log.
    FakeSetup f(std::string(kOneSlot) + "setconfig 5\n", "TQ_LOG \"true\"\nTQ_LOG_PATH \"kmtvxe.log\"\n");
    EXPECT_EQ(f.host.setCryptoki(fakeModule(), "bad"), 529);
    EXPECT_FALSE(f.called("C_Initialize"));
    std::string log = testsupport::readFile(f.dir.file("kmtvxe.log"));
    EXPECT_NE(log.find("SetConfigurationStatic"), std::string::npos);
    EXPECT_NE(log.find("Error Code: 5\r\n"), std::string::npos);
    // Nothing was bound.
    int count = 0;
    EXPECT_EQ(f.host.getSlotCount(count), 500);
    // An empty text skips the call altogether.
    EXPECT_EQ(f.host.setCryptoki(fakeModule(), ""), 0);
  });
}

TEST(KmtvxeFake, FailingModuleStartLeavesNothingBound) {
  inFreshProcess([] {
    // C_GetFunctionList loads the script while the module is not initialised, which is why a
    // failure of the very first C_Initialize can be injected.
    FakeSetup f(std::string(kOneSlot) + "fail C_Initialize 6\n");
    EXPECT_EQ(f.host.setCryptoki(fakeModule()), 6);
    int count = 0;
    EXPECT_EQ(f.host.getSlotCount(count), 500);
    EXPECT_EQ(f.host.loginCountDown(1, 1, count), 512);
  });
  inFreshProcess([] {
    FakeSetup f(kOneSlot);
    ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
    // A library without C_GetFunctionList (the core library itself) drops the earlier binding too.
    EXPECT_EQ(f.host.setCryptoki(f.host.libraryPath()), 528);
    int count = 0;
    EXPECT_EQ(f.host.getSlotCount(count), 500);
    EXPECT_EQ(f.host.loginCountDown(1, 1, count), 512);
  });
}

struct ReinitCase {
  const char* maker;
  const char* description;
  bool reinit;
};

TEST(KmtvxeFake, ReinitialisationRuleOnSecondBinding) {
  // The table pins down that case and surrounding blanks in the maker do not matter, that LUNA in
  // the description rules out an unknown maker, and that a gemalto in the description alone has no
  // effect.
  const ReinitCase cases[] = {
      {"GemAlto Inc", "anything", true},
      {"  Unknown  ", "plain reader", true},
      {"unknown", "LUNA slot", false},
      {"Acme", "gemalto in description only", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maker);
    inFreshProcess([&] {
      // Slot 77 has no token, so the count of 1 expected below is slot 1 alone.
      FakeSetup f(std::string(kOneSlot) + "slot 77 0 " + c.maker + "|" + c.description + "\n");
      ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
      // A first binding (C_Initialize answered 0) never re-initialises.
      EXPECT_FALSE(f.called("C_Finalize slot=77"));
      // While the module has not been finalised, its C_Initialize answers
      // CKR_CRYPTOKI_ALREADY_INITIALIZED, which sets this binding apart from the first.
      ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
      EXPECT_EQ(f.called("C_Finalize slot=77"), c.reinit);
      int count = 0;
      EXPECT_EQ(f.host.getSlotCount(count), 0);
      EXPECT_EQ(count, 1);
    });
  }
}

TEST(KmtvxeFake, ReinitialisationFallsBackToFinalizeAll) {
  inFreshProcess([] {
    // The failure is good for one call: C_Finalize with the slot answers 7 and the following one
    // with null goes through.
    FakeSetup f("slot 3 1 gemalto|x\nfail C_Finalize 7 1\n");
    ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
    ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
    auto c = f.calls();
    // Looks at no more than the last eight calls, with the minimum guarding against a shorter log.
    std::vector<std::string> tail(c.end() - std::min<size_t>(c.size(), 8), c.end());
    std::string joined;
    for (auto& l : tail) joined += l + "\n";
    EXPECT_NE(joined.find("C_Finalize injected\nC_Finalize null\nC_Initialize\n"), std::string::npos)
        << joined;
  });
}

TEST(KmtvxeFake, FetchLastLogs) {
  inFreshProcess([] {
    FakeSetup f(std::string(kOneSlot) + "logs 616263\n");
    auto fetch = f.host.fn<fetchLastLogs_fn>("fetchLastLogs");
    int st = Host::kUnset, len = 16;
    char buf[16];
    fetch(1, 2, 3, buf, &len, 0, 0, &st);
    EXPECT_EQ(st, 528);  // no module bound yet
    ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);

    std::memset(buf, 0, sizeof buf);
    len = 16;
    fetch(1, 2, 3, buf, &len, 0, 0, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(len, 4);
    // The bytes 61 62 63 are "abc", whose Base64 is the four characters YWJj; the fifth byte
    // compared is the terminator.
    EXPECT_EQ(std::string(buf, 5), std::string("YWJj\0", 5));
    EXPECT_TRUE(f.called("C_FetchLastLogs 1 2 3"));

    // The three bytes fit a three-byte buffer, their Base64 does not: refused, not overrun.
    char small[3 + 8];
    // The eight marker bytes behind the three usable ones would change if anything were written
    // past the stated length.
    std::memset(small, '#', sizeof small);
    len = 3;
    fetch(1, 2, 3, small, &len, 0, 0, &st);
    EXPECT_EQ(st, 531);
    EXPECT_EQ(std::string(small + 3, 8), std::string(8, '#'));

    len = 0;
    // The size query reports the 3 raw bytes, not the 4 characters of their Base64 form, so a
    // buffer of exactly this size gets the 531 above.
    fetch(1, 2, 3, nullptr, &len, 0, 0, &st);  // size query
    EXPECT_EQ(st, 0);
    EXPECT_EQ(len, 3);
  });
  inFreshProcess([] {
    FakeSetup f(std::string(kOneSlot) + "logs 00\nfail C_FetchLastLogs 30\n");
    ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
    int st = Host::kUnset, len = 8;
    char buf[8];
    f.host.fn<fetchLastLogs_fn>("fetchLastLogs")(0, 0, 0, buf, &len, 0, 0, &st);
    EXPECT_EQ(st, 0x30);
  });
}

TEST(KmtvxeFake, LoginCountDown) {
  inFreshProcess([] {
    // The first call uses up the injected a4 and must leave left at 99; the second reaches the
    // scripted 7.
    FakeSetup f(std::string(kOneSlot) + "attempts 7\nfail C_GetLoginAttemptRemaining a4 1\n");
    ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
    int left = 99;
    EXPECT_EQ(f.host.loginCountDown(4, 1, left), 0xA4);
    EXPECT_EQ(left, 99);
    EXPECT_EQ(f.host.loginCountDown(4, 1, left), 0);
    EXPECT_EQ(left, 7);
    EXPECT_TRUE(f.called("C_GetLoginAttemptRemaining 4 1"));
  });
  inFreshProcess([] {
    FakeSetup f(kOneSlot);
    ASSERT_EQ(f.host.setCryptoki(fakeNullEntryModule()), 0);
    int left = 99;
    EXPECT_EQ(f.host.loginCountDown(0, 1, left), 528);
  });
}

TEST(KmtvxeFake, SlotIdsBeyondAnyFixedTable) {
  inFreshProcess([] {
    // The IDs step over three limits: 150 is merely large, 4000000000 exceeds a signed 32-bit
    // integer, and 4294967301 is 2^32 + 5, which would become 5 if cut to 32 bits.
    FakeSetup f("slot 150 1 Acme|a\nslot 4000000000 1 Acme|b\nslot 4294967301 1 Acme|c\n");
    ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
    int info[4] = {};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.host.login(1, i, "1234"), 0) << i;
    }
    ASSERT_EQ(f.host.getTokenSessionInfo(0, info), 0);
    EXPECT_EQ(info[0], 150);
    EXPECT_EQ(info[2], 3);
    ASSERT_EQ(f.host.getTokenSessionInfo(1, info), 0);
    // Stored in an int the ID reads as -294967296, so it is compared as unsigned.
    EXPECT_EQ(static_cast<unsigned>(info[0]), 4000000000u);
    // A slot ID that a 32-bit field cannot hold is refused, not cut.
    EXPECT_EQ(f.host.getTokenSessionInfo(2, info), 5);
    // The current slot is the last one logged in, whatever its ID.
    EXPECT_EQ(f.host.changePIN("1234", "5678"), 0);
    // The old PIN failing on index 2 shows that changePIN worked on the slot logged in last.
    EXPECT_EQ(f.host.login(1, 2, "1234"), 0xA0);
    EXPECT_EQ(f.host.login(1, 2, "5678"), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.host.logout(i), 0) << i;
    EXPECT_EQ(f.host.changePIN("1234", "5678"), 513);
  });
}

TEST(KmtvxeFake, NullPinLogsInThroughProtectedPath) {
  inFreshProcess([] {
    FakeSetup f(std::string(kOneSlot) + "fail C_Login 5 1\n");
    ASSERT_EQ(f.host.setCryptoki(fakeModule()), 0);
    // The token refuses: the slot must not count as logged in.
    EXPECT_EQ(f.host.login(1, 0, nullptr), 5);
    EXPECT_EQ(f.host.changePIN("a", "b"), 513);
    EXPECT_EQ(f.host.login(1, 0, nullptr), 0);
    // Shows that the null pointer itself got to the module instead of an empty PIN.
    EXPECT_TRUE(f.called("C_Login null"));
    int info[4] = {};
    ASSERT_EQ(f.host.getTokenSessionInfo(0, info), 0);
    // 3 is CKS_RW_USER_FUNCTIONS, the state the double reports once a normal user is logged in.
    EXPECT_EQ(info[2], 3);
  });
}

}  // namespace
