// Exports that open a path the caller names read only regular files: a named pipe and a device are
// refused with the export's file code at once, where opening or reading them would never end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "host.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

TEST(KmtvxePaths, PipesAndDevicesAreRefusedWithoutWaiting) {
  inFreshProcess([] {
    alarm(120);  // a hang ends the scenario with SIGALRM instead of stalling the suite
    SoftHsm hsm;
    unsigned long id = hsm.initToken("alpha", "so-alpha", "1111");
    hsm.generateRsaKey(id, "1111", "k1", "a1");
    TempDir d("kmtvxe-paths");
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    Host h(d.path());
    const int slot = h.startAndIndexTokens(SoftHsm::kModulePath)["alpha"];
    int tokens = 0;
    ASSERT_EQ(h.getSlotCount(tokens), 0);
    ASSERT_EQ(h.login(1, slot, "1111"), 0);
    const bool engine = testsupport::fileExists(binDir() + "/kmtvxe_p11engine.so");
    if (engine) {
      ASSERT_EQ(h.initENG((d.path() + "/").c_str()), 0);
      // PKCS#7 signing wants the key's certificate on the token.
      hsm.importCert(id, "1111", hsm.certifyPublicKey("k1", hsm.exportPublicKey(id, "a1"), "/CN=k1"), "k1",
                     "a1");
    }

    for (const std::string& path : {d.file("fifo"), std::string("/dev/zero")}) {
      SCOPED_TRACE(path);
      const auto* bytes = reinterpret_cast<const unsigned char*>(path.c_str());
      const int len = static_cast<int>(path.size()) + 1;
      EXPECT_EQ(h.setCryptoki(path), 509);

      int st = Host::kUnset;
      std::vector<char> a(8196, 0), b(8196, 0), c(8196, 0);
      h.fn<genHash_fn>("genHash")(3, 0, bytes, len, reinterpret_cast<unsigned char*>(a.data()), b.data(),
                                  &st);
      EXPECT_EQ(st, 550) << "genHash";

      h.fn<checkSignMechanism_fn>("checkSignMechanism")(2, 0, bytes, len, 1, 3, 1, a.data(), b.data(), &st);
      EXPECT_EQ(st, 550) << "checkSignMechanism";

      auto sign = [&](int format, int hash, int mech) {
        h.fn<setSignMech_fn>("setSignMech")(format, hash, mech, nullptr, &st);
        EXPECT_EQ(st, 0);
        std::vector<char> sig(100000, 0);
        h.fn<sign_fn>("sign")(0, slot, "1111", "a1", 2, 0, bytes, len, a.data(), sig.data(), &st);
        return st;
      };
      EXPECT_EQ(sign(1, 3, 1), 550) << "sign, PKCS#1";
      if (engine) {
        EXPECT_EQ(sign(2, 3, 0), 550) << "sign, PKCS#7";
      }

      h.fn<getCertData_fn>("getCertData")(path.c_str(), 0, a.data(), b.data(), c.data(), &st);
      EXPECT_EQ(st, 1006) << "getCertData";
      h.fn<getInfoCertificate_fn>("getInfoCertificate")(path.c_str(), 0, a.data(), &st);
      EXPECT_EQ(st, 1006) << "getInfoCertificate";
      h.fn<getCertExtension_fn>("getCertExtension")(0, path.c_str(), a.data(), &st);
      EXPECT_EQ(st, 1006) << "getCertExtension";

      int keyIdLen = 0;
      h.fn<import_fn>("import")(slot, 1, 3, path.c_str(), "secret", a.data(), &keyIdLen, &st);
      EXPECT_EQ(st, 1110) << "import";
    }
    // The binding that was there before the refusals is still in force.
    int count = 0;
    EXPECT_EQ(h.getSlotCount(count), 0);
    EXPECT_EQ(count, tokens);
  });
}

}  // namespace
