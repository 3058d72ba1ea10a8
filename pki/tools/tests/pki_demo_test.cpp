// The demo as a user runs it: a certificate it cannot load is named, with the reason, on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"

// Runs the demo once for each of five unusable paths, set up in a temporary folder, and checks the
// exit status and both output streams.
TEST(PkiDemo, ACertificateItCannotLoadIsNamedWithTheReason) {
  testsupport::TempDir dir("pki-demo");
  // The file missing.pem is only named, never created.
  const std::string empty = dir.file("empty.pem"), text = dir.file("text.pem"), fifo = dir.file("fifo.pem"),
                    missing = dir.file("missing.pem");
  testsupport::writeFile(empty, "");
  testsupport::writeFile(text, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  // A plain blocking open for reading would hang here, since nothing ever opens the FIFO for
  // writing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // refused, not waited on
  struct Case {
    std::string path, why;
  } cases[] = {
      {missing, "No such file or directory (PKI_Certificate.load result 257)"},
      {dir.path(), "not a regular file (PKI_Certificate.load result 257)"},
      {fifo, "not a regular file"},
      {empty, "the file is empty (PKI_Certificate.load result 1793)"},
      {text, "it holds no certificate in PEM or DER (PKI_Certificate.load result 1026)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = testsupport::runCommand({PKI_DEMO_BIN, c.path});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    // A substring match, so other text may surround the message; the FIFO case thus passes
    // whatever follows "not a regular file", result number included.
    EXPECT_NE(r.err.find("pki_demo: cannot load the certificate " + c.path + ": " + c.why), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}
