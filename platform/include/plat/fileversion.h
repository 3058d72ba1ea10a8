// File version resources. A file carries its version as a fixed version block: the signature
// 0xFEEF04BD, the block version 0x00010000, then the file version as two 32-bit words (major << 16 |
// minor, build << 16 | revision), all little-endian, anywhere in the file (a module embeds it as
// constant data). The first signature in the file counts.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct FileVersion {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
  bool operator<(const FileVersion& o) const;
};

enum class FileVersionResult {
  Ok,
  NoVersion,  // the file cannot be read or has no version block
  BadBlock,   // a signature without a readable block behind it
};

FileVersionResult readFileVersion(const std::string& path, FileVersion& out);

// The block's 16 bytes for a version, as a module or a test embeds them.
std::string fileVersionBlock(const FileVersion& v);

}  // namespace plat
