/*
 * Writes and finds a 16-byte version block inside a file's bytes. The block is four little-endian
 * 32-bit words: signature, block version, major with minor, build with revision. fileVersionBlock
 * and readFileVersion must agree on this layout.
 */
#include "plat/fileversion.h"

#include <fstream>
#include <iterator>
#include <tuple>

namespace plat {
namespace {

constexpr uint32_t kSignature = 0xFEEF04BD;
constexpr uint32_t kBlockVersion = 0x00010000;

// The caller must ensure that four bytes exist at this offset. Going through unsigned char keeps a
// byte such as 0xFE from being sign-extended over the higher ones.
uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

bool FileVersion::operator<(const FileVersion& o) const {
  // Compares field by field as numbers, so 1.9 comes before 1.10.
  return std::tie(major, minor, build, revision) < std::tie(o.major, o.minor, o.build, o.revision);
}

std::string fileVersionBlock(const FileVersion& v) {
  std::string s;
  put32(s, kSignature);
  put32(s, kBlockVersion);
  put32(s, static_cast<uint32_t>(v.major) << 16 | v.minor);
  put32(s, static_cast<uint32_t>(v.build) << 16 | v.revision);
  return s;
}

// NoVersion covers both an unreadable file and one without the signature; BadBlock means the
// signature was found but the block is cut short or has another block version. out changes only on
// Ok.
FileVersionResult readFileVersion(const std::string& path, FileVersion& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return FileVersionResult::NoVersion;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string sig;
  // Built with put32 so that the search uses the stored byte order, BD 04 EF FE, whatever the
  // machine's own.
  put32(sig, kSignature);
  size_t at = data.find(sig);
  if (at == std::string::npos) return FileVersionResult::NoVersion;
  // The length test comes first, as le32 doesn't check its bounds.
  if (data.size() < at + 16 || le32(data, at + 4) != kBlockVersion) return FileVersionResult::BadBlock;
  uint32_t ms = le32(data, at + 8), ls = le32(data, at + 12);
  out.major = static_cast<uint16_t>(ms >> 16);
  out.minor = static_cast<uint16_t>(ms & 0xffff);
  out.build = static_cast<uint16_t>(ls >> 16);
  out.revision = static_cast<uint16_t>(ls & 0xffff);
  return FileVersionResult::Ok;
}

}  // namespace plat
