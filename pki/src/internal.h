// Helpers shared by the library's sources; not part of the public headers.
#pragma once
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <pki/buf.h>
#include <pki/subject.h>

// A method that fails because a method it called failed reports its own step together with the
// inner method's code. Callers see the one number the library has always returned for it,
// (inner << 8) + step; inside the library the two stay apart until then.
struct PkiError {
  int step;
  int inner;
  int code() const { return inner * 256 + step; }
};
// 0 when the inner call succeeded, else the failure at step.
inline int nestedFailure(int step, int inner) { return inner ? PkiError{step, inner}.code() : 0; }

namespace pki_internal {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A memory stream holding a copy of the bytes; null when the stream or the write fails
// (writeFailed tells which).
BioPtr memBioWith(const unsigned char* bytes, int length, bool* writeFailed);
// Moves everything pending in a memory stream into out; false when the read fails.
bool drainBio(BIO* bio, PKI_Buf& out);
// Fills the 14 name attributes of a SubjectFields, several values joined with ",".
// raw: each value as its bytes up to the first zero byte instead of converted to UTF-8.
void nameToFields(const X509_NAME* name, SubjectFields& out, bool raw);
// The first element inside the outer SEQUENCE of a DER encoding (the to-be-signed part of a
// signed object); false when the encoding cannot be split or the copy fails.
bool firstInner(const unsigned char* der, long length, PKI_Buf& out);
// Never prompts: an encrypted PEM without a given password simply fails.
int noPassword(char* buf, int size, int rwflag, void* u);

}  // namespace pki_internal
