// One parsed certificate per process and the values of its certificate-object attributes. Callers hold
// the module's library lock; returned pointers point into the parsed certificate and stay valid until the
// next load or free.
#pragma once

#include <mbedtls/x509.h>

#include <cstddef>
#include <cstdint>

namespace hidconv {

// 0, or 1 when the bytes are not a DER certificate (the slot is then empty). Frees the previous one.
int cert_cache_load(const uint8_t* der, size_t length);
void cert_cache_free();

// Each accessor gives null and length 0 while the slot is empty.
// The serial number's DER content bytes.
const uint8_t* cert_serial(size_t* length);
// The raw DER of the names.
const uint8_t* cert_subject_der(size_t* length);
const uint8_t* cert_issuer_der(size_t* length);

// The value of the first entry whose attribute is the common name, or null with length 0.
const uint8_t* name_find_cn(const mbedtls_x509_name* names, size_t* length);
const uint8_t* cert_subject_cn(size_t* length);
const uint8_t* cert_issuer_cn(size_t* length);
// The subject's common name, or the value of the subject's first entry when it has none.
const uint8_t* cert_label(size_t* length);

// Validity dates as date-attribute text: 4 year digits, 2 month digits, 2 day digits, no terminator.
// False, with the outputs untouched, while the slot is empty.
bool cert_start_date(char year[4], char month[2], char day[2]);
bool cert_end_date(char year[4], char month[2], char day[2]);

}  // namespace hidconv
