// DER to one flat line of text naming every element; callers search it by substring.
#pragma once
#include <string>
#include <vector>
#include <pki/buf.h>

class Asn1Dumper {
 public:
  // Deeper nesting than this ends the walk as invalid data.
  static constexpr int kMaxDepth = 64;

  Asn1Dumper();
  ~Asn1Dumper();
  Asn1Dumper(const Asn1Dumper&) = delete;
  Asn1Dumper& operator=(const Asn1Dumper&) = delete;

  int dump(const PKI_Buf* in, PKI_Buf* out, int mode);

 private:
  struct Name {
    std::vector<unsigned char> der;  // 06, length, content
    std::string name;
  };
  struct Header;
  std::vector<Name> names_;
  PKI_Buf data_;
  long pos_ = 0;
  int mode_ = 0;
  std::string text_;

  bool readHeader(long at, long end, Header& h) const;
  bool element(long end, int depth);
  bool contents(const Header& h, long end, int depth);
  void hexBytes(long from, long n);
  void hexDump(long from, long n);
  void textDump(long from, long n, int kind);
  bool encapsulates(long from, long n) const;
  void primitiveNonUniversal(long from, long n);
};
