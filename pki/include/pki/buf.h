// Owned byte buffer and the Base64/PEM conversions that move bytes in and out of it.
#pragma once
#include <cstdint>
#include <string>

class PKI_Buf {
 public:
  int32_t len = 0;                 // valid bytes
  unsigned char* start = nullptr;  // first valid byte; readers may move it inside the block
  unsigned char* alloc = nullptr;  // block owned and freed by this buffer

  PKI_Buf() = default;
  PKI_Buf(const PKI_Buf& other);
  PKI_Buf& operator=(const PKI_Buf&) = delete;
  virtual ~PKI_Buf();

  int allocate(int n);
  int copy(const PKI_Buf& other);
  int getRange(PKI_Buf& target, int offset, int length) const;
  int toHex(std::string& out, bool withBlanks) const;
  int initUInt32(uint32_t value);
  // Without a position: reads at start (2 no data, 1 shorter than 4 bytes).
  // With one: the caller guarantees four readable bytes there.
  int getUInt32(uint32_t* value, const unsigned char* at = nullptr) const;
  int getInt32BE(int32_t* value, const unsigned char* at = nullptr) const;
  int putInt32BE(int position, uint32_t value);
  int initHex(const char* text);
  int init(const char* text);
  int init(const std::string& text);
  int loadFile(const char* path);
  int grow(int n);
  int growRandom(int n);
  int resize(int n);
  int insert(int position, const PKI_Buf& other, bool withLength);
  int asString(std::string& out) const;
  int saveFile(const char* path, bool append) const;
  // First occurrence at or after `from` (default start) lying wholly inside; null for none.
  unsigned char* find(const char* pattern, const unsigned char* from = nullptr) const;
  unsigned char* find(const unsigned char* pattern, int patternLen,
                      const unsigned char* from = nullptr) const;
  unsigned char* findWord(const unsigned char word[4], const unsigned char* from = nullptr) const;

  void swap(PKI_Buf& other) noexcept;

  // Convenience for C++ callers; not part of the byte-format contract.
  std::string str() const {
    return start && len > 0 ? std::string(reinterpret_cast<char*>(start), len) : std::string();
  }
};

namespace PKI_Convert {
int pem2Der(const PKI_Buf* in, PKI_Buf* out);
int der2Pem(const PKI_Buf* in, PKI_Buf* out, bool addNul);
int addHeader(const PKI_Buf* in, PKI_Buf* out, const char* label);
char* strToLower(char* text);
}  // namespace PKI_Convert
