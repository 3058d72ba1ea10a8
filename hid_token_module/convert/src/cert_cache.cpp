/*
 * Holds at most one parsed certificate in a process-wide slot and serves attribute values straight
 * from its memory. A load empties the slot first and fills it only after a successful parse, so a
 * failed load never leaves the earlier certificate readable. The byte accessors end in one helper
 * that turns an empty slot and an empty value into the same answer, null with length 0.
 */
#include "hidconv/cert_cache.h"

#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace hidconv {
namespace {

constexpr char kCommonNameOid[] = "2.5.4.3";

// mbedtls_x509_crt_free releases what the structure points to, not the structure, hence the
// separate delete.
struct CrtDeleter {
  void operator()(mbedtls_x509_crt* crt) const {
    mbedtls_x509_crt_free(crt);
    delete crt;
  }
};

// The process-wide slot.
std::unique_ptr<mbedtls_x509_crt, CrtDeleter> g_cert;

const uint8_t* give(const unsigned char* p, size_t n, size_t* length) {
  if (!p || n == 0) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = n;
  return p;
}

const uint8_t* none(size_t* length) { return give(nullptr, 0, length); }

bool dateText(const mbedtls_x509_time& t, char year[4], char month[2], char day[2]) {
  // These ranges keep the text at exactly eight digits plus terminator. Year 2021, month 3, day 5
  // gives 20210305, cut at 4 and 6; a five-digit year would shift both cuts.
  if (t.year < 0 || t.year > 9999 || t.mon < 0 || t.mon > 99 || t.day < 0 || t.day > 99) return false;
  char text[9];
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.mon, t.day);
  std::memcpy(year, text, 4);
  std::memcpy(month, text + 4, 2);
  std::memcpy(day, text + 6, 2);
  return true;
}

}  // namespace

int cert_cache_load(const uint8_t* der, size_t length) {
  // This runs before the argument check, so even null input empties the slot. The input must not
  // point into the certificate held so far.
  g_cert.reset();
  if (!der || length == 0) return 1;
  std::unique_ptr<mbedtls_x509_crt, CrtDeleter> crt(new mbedtls_x509_crt);
  mbedtls_x509_crt_init(crt.get());
  if (mbedtls_x509_crt_parse_der(crt.get(), der, length) != 0) return 1;
  g_cert = std::move(crt);
  return 0;
}

void cert_cache_free() { g_cert.reset(); }

const uint8_t* cert_serial(size_t* length) {
  return g_cert ? give(g_cert->serial.p, g_cert->serial.len, length) : none(length);
}

const uint8_t* cert_subject_der(size_t* length) {
  return g_cert ? give(g_cert->subject_raw.p, g_cert->subject_raw.len, length) : none(length);
}

const uint8_t* cert_issuer_der(size_t* length) {
  return g_cert ? give(g_cert->issuer_raw.p, g_cert->issuer_raw.len, length) : none(length);
}

const uint8_t* name_find_cn(const mbedtls_x509_name* names, size_t* length) {
  for (const mbedtls_x509_name* entry = names; entry; entry = entry->next) {
    // The head of an empty name has no OID to compare.
    if (!entry->oid.p) continue;
    char text[64];  // dotted text of at most 63 characters; longer OIDs are not the common name
    const int n = mbedtls_oid_get_numeric_string(text, sizeof text, &entry->oid);
    // A buffer too small gives a negative result, which skips the entry. The first common name
    // ends the search even if its value is empty.
    if (n > 0 && std::strcmp(text, kCommonNameOid) == 0) return give(entry->val.p, entry->val.len, length);
  }
  return none(length);
}

const uint8_t* cert_subject_cn(size_t* length) {
  return g_cert ? name_find_cn(&g_cert->subject, length) : none(length);
}

const uint8_t* cert_issuer_cn(size_t* length) {
  return g_cert ? name_find_cn(&g_cert->issuer, length) : none(length);
}

const uint8_t* cert_label(size_t* length) {
  if (!g_cert) return none(length);
  size_t n = 0;
  if (const uint8_t* cn = name_find_cn(&g_cert->subject, &n)) return give(cn, n, length);
  return give(g_cert->subject.val.p, g_cert->subject.val.len, length);
}

bool cert_start_date(char year[4], char month[2], char day[2]) {
  return g_cert && dateText(g_cert->valid_from, year, month, day);
}

bool cert_end_date(char year[4], char month[2], char day[2]) {
  return g_cert && dateText(g_cert->valid_to, year, month, day);
}

}  // namespace hidconv
