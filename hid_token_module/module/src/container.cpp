/*
 * Keeps RSA key pairs and certificates in the token's named key containers and ties them to the
 * object files that describe them. Calls that take an object find its container through the name
 * attribute and open(), which consults names_, so enumerate_containers must fill that list first.
 * Each container's extended information holds a record with the CKA_ID and object file names;
 * load_container_objects reads it to build objects only for contents no file covers. Container
 * changes are followed by rewrite_map, which rebuilds the map file from the token's own list and
 * then steps the card cache.
 */
#include "container.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "hidconv/cert_cache.h"
#include "hidconv/key_blob.h"
#include "object_file.h"

namespace hidp11 {

namespace {

using namespace skapi;

constexpr size_t kNameMax = 256, kFileNameMax = 64, kContainerListSize = 1024, kCertificateMax = 4096;
constexpr uint32_t kExchange = 1, kSignature = 2;

// The key spec as the token takes it: 1 for a signature key, 0 for an exchange key.
uint8_t token_spec(uint32_t spec) { return spec == kSignature ? 1 : 0; }

// Closes a container handle when it leaves scope.
struct open_container {
  // Zero means there is nothing to close, so code that closes the handle early must reset it to
  // zero.
  HCONTAINER h = 0;
  ~open_container() {
    if (h) gm_CloseContainer(h);
  }
};

// The name ends at the first zero byte or at the end of the value, so "abc" stored with or without
// a terminator names the same container. The limit applies to the stored size, terminator
// included.
CK_RV container_name(const pkcs11_object& o, std::string& name) {
  const pkcs11_attribute* a = o.attributes().get(ZEFR_CKA_CONTAINER_NAME);
  if (!a) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (a->value.size() > kNameMax) return CKR_BUFFER_TOO_SMALL;
  const char* p = reinterpret_cast<const char*>(a->value.data());
  name.assign(p, strnlen(p, a->value.size()));
  return CKR_OK;
}

// A component no longer than its limit.
const pkcs11_attribute* component(const pkcs11_object& o, CK_ATTRIBUTE_TYPE type, size_t max) {
  // A missing, an empty and an oversized component all give null, which the import treats as
  // absent.
  const pkcs11_attribute* a = o.attributes().get(type);
  return a && !a->value.empty() && a->value.size() <= max ? a : nullptr;
}

hidconv::BigEndian number(const pkcs11_attribute* a) {
  return a ? hidconv::BigEndian{a->value.data(), a->value.size()} : hidconv::BigEndian{};
}

// Fills the eight characters of a CK_DATE, without terminator: year at 0, month at 4, day at 6, as
// in "20240131". When the read fails the attribute stays unset.
void add_date(pkcs11_object& o, CK_ATTRIBUTE_TYPE type, bool (*read)(char*, char*, char*)) {
  char date[8];
  if (read(date, date + 4, date + 6)) o.attributes().set(type, date, 8);
}

}  // namespace

// Values other than 2 also reach the token as exchange, since token_spec maps them to 0;
// record_slot, however, gets the value as it stands here.
uint32_t key_spec_of(const pkcs11_object& o) {
  uint32_t spec = kExchange;
  o.attributes().ulong_of(ZEFR_CKA_KEY_SPEC, spec);
  return spec;
}

// Looks only at names_ and does not ask the token, so a container made by other software after the
// last enumeration is unknown here.
bool pkcs11_container_manager::known(const std::string& name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// Token error codes are returned unchanged as the CK_RV, and on failure the earlier names_ stays
// in place. The returned length is capped to the buffer so that split_list cannot read past it.
CK_RV pkcs11_container_manager::enumerate_containers(HAPPLICATION app) {
  if (!app) return CKR_DEVICE_ERROR;
  std::vector<char> list(kContainerListSize, 0);
  uint32_t length = static_cast<uint32_t>(list.size());
  uint32_t r = gm_EnumContainer(app, list.data(), &length);
  if (r != SAR_OK) return r;
  names_ = split_list(list.data(), std::min<size_t>(length, list.size()));
  return CKR_OK;
}

// On success the caller owns the handle and must close it, which the callers here leave to
// open_container.
CK_RV pkcs11_container_manager::open(HAPPLICATION app, const pkcs11_object& o, bool create, HCONTAINER& h) {
  std::string name;
  CK_RV rv = container_name(o, name);
  if (rv != CKR_OK) return rv;
  if (!known(name)) {
    if (!create) return CKR_ZEFR_CONTAINER_NOT_FOUND;
    rv = create_container(app, name);
    if (rv != CKR_OK) return rv;
  }
  return gm_OpenContainer(app, name.c_str(), &h);
}

// Creates the container and gives it a fresh record in one go. The name joins names_ only when
// both token calls succeeded; the map rewrite comes last and its result does not change the
// answer.
CK_RV pkcs11_container_manager::create_container(HAPPLICATION app, const std::string& name) {
  if (known(name)) return CKR_ZEFR_CONTAINER_EXISTS;
  open_container c;
  uint32_t r = gm_CreateContainer(app, name.c_str(), &c.h);
  if (r == SAR_OK) {
    container_record record = new_container_record();
    r = gm_SetContainerExtInfo(c.h, 0, kRecordSize, record.data());
  }
  if (r != SAR_OK) return r;
  names_.push_back(name);
  rewrite_map(app);
  return CKR_OK;
}

CK_RV pkcs11_container_manager::delete_container(HAPPLICATION app, const std::string& name) {
  if (!known(name)) return CKR_ZEFR_CONTAINER_NOT_FOUND;
  uint32_t r = gm_DeleteContainer(app, name.c_str());
  if (r != SAR_OK) return r;
  // Dropped only after the token has deleted the container, so a failed deletion leaves the name
  // known.
  names_.erase(std::remove(names_.begin(), names_.end(), name), names_.end());
  rewrite_map(app);
  return CKR_OK;
}

// Packs the object's RSA numbers into one blob for the token and then strips the private ones from
// the object, which is why it takes a non-const object. The container is created if needed.
CK_RV pkcs11_container_manager::import_private_key(HAPPLICATION app, pkcs11_object& o) {
  if (o.cls() != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
  open_container c;
  if (open(app, o, true, c.h) != CKR_OK) return CKR_ZEFR_CONTAINER_NOT_FOUND;
  const pkcs11_attribute* n = component(o, CKA_MODULUS, 512);
  const pkcs11_attribute* e = component(o, CKA_PUBLIC_EXPONENT, 32);
  const pkcs11_attribute* d = component(o, CKA_PRIVATE_EXPONENT, 256);
  if (!n || !e || !d) return CKR_TEMPLATE_INCOMPLETE;  // nothing to import is no success
  hidconv::RsaPrivateNumbers numbers;
  numbers.n = number(n);
  numbers.e = number(e);
  numbers.d = number(d);
  // Unlike n, e and d, these five may be absent: null becomes an empty number, and the blob writer
  // decides whether the set will do.
  numbers.p = number(component(o, CKA_PRIME_1, 256));
  numbers.q = number(component(o, CKA_PRIME_2, 256));
  numbers.dp = number(component(o, CKA_EXPONENT_1, 256));
  numbers.dq = number(component(o, CKA_EXPONENT_2, 256));
  numbers.qinv = number(component(o, CKA_COEFFICIENT, 512));
  CK_RV rv;
  uint8_t blob[hidconv::kGmRsaPrivateKeyBlobSize];
  // The key size comes from the modulus's byte count, so 256 bytes make 2048 bits; a leading zero
  // byte would count as well.
  if (n->value.size() * 8 > hidconv::kGmRsaMaxBits)
    rv = CKR_KEY_SIZE_RANGE;
  else if (!hidconv::write_gm_rsa_private_key_blob(static_cast<uint32_t>(n->value.size() * 8), numbers, blob))
    rv = CKR_ATTRIBUTE_VALUE_INVALID;  // a component (or an exponent over 4 bytes) does not fit its field
  else
    rv = gm_ImportExtRSAKeyPair(c.h, token_spec(key_spec_of(o)), blob, sizeof blob);
  // The blob holds the private key in clear on the stack. This runs for all three outcomes above,
  // and unlike a plain memset it is not optimised away.
  OPENSSL_cleanse(blob, sizeof blob);
  // The object file never holds the private components, whatever the import gave.
  for (CK_ATTRIBUTE_TYPE t :
       {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_PRIVATE_EXPONENT})
    o.attributes().remove(t);
  if (rv == CKR_OK) rewrite_map(app);
  return rv;
}

CK_RV pkcs11_container_manager::import_certificate(HAPPLICATION app, const pkcs11_object& o) {
  const pkcs11_attribute* v = o.attributes().get(CKA_VALUE);
  // An object that is no certificate, or has no value, is a success with nothing done.
  if (o.cls() != CKO_CERTIFICATE || !v) return CKR_OK;
  open_container c;
  CK_RV rv = open(app, o, true, c.h);
  if (rv != CKR_OK) return rv;
  rv = gm_ImportCertificate(c.h, token_spec(key_spec_of(o)), v->value.data(),
                            static_cast<uint32_t>(v->value.size()));
  rewrite_map(app);
  return rv;
}

// Shared body of the two deletions, which differ only in the token call passed in. Opening without
// create means a deletion cannot make a container. The map is rewritten even if the removal
// failed, but the removal's result is returned.
CK_RV pkcs11_container_manager::remove_part(HAPPLICATION app, const pkcs11_object& o,
                                            uint32_t (*remove)(HCONTAINER, uint8_t)) {
  open_container c;
  CK_RV rv = open(app, o, false, c.h);
  if (rv != CKR_OK) return rv;
  rv = remove(c.h, token_spec(key_spec_of(o)));
  rewrite_map(app);
  return rv;
}

CK_RV pkcs11_container_manager::delete_certificate(HAPPLICATION app, const pkcs11_object& o) {
  return remove_part(app, o, gm_DeleteCertificate);
}

CK_RV pkcs11_container_manager::delete_key_pair(HAPPLICATION app, const pkcs11_object& o) {
  return remove_part(app, o, gm_DeleteKeyPair);
}

CK_RV pkcs11_container_manager::record_object_added(HAPPLICATION app, const pkcs11_object& o) {
  return record_update(app, o, true);
}

// Once the record is updated the removal counts as done: failing to open or query the container
// afterwards only skips the cleanup and still returns CKR_OK.
CK_RV pkcs11_container_manager::record_object_removed(HAPPLICATION app, const pkcs11_object& o) {
  CK_RV rv = record_update(app, o, false);
  if (rv != CKR_OK) return rv;
  std::string name;
  // The result needs no check, as record_update has already opened the container by this same
  // name.
  container_name(o, name);
  open_container c;
  if (gm_OpenContainer(app, name.c_str(), &c.h) != SAR_OK) return CKR_OK;
  uint8_t type = 0, sign_cert = 0, exch_cert = 0;
  uint32_t sign_bits = 0, exch_bits = 0;
  if (gm_GetContainerInfo(c.h, &type, &sign_bits, &exch_bits, &sign_cert, &exch_cert) != SAR_OK)
    return CKR_OK;
  // Closed before the container is deleted, and zeroed so that the destructor does not close it
  // again.
  gm_CloseContainer(c.h);
  c.h = 0;
  // Emptiness is judged by the keys and certificates the token reports, not by the file names in
  // the record.
  if (!sign_bits && !exch_bits && !sign_cert && !exch_cert) return delete_container(app, name);
  return CKR_OK;
}

// Reads the record, changes one slot and writes the whole record back. Adding may create the
// container; removing may not. Whatever made the opening fail, the caller gets "container not
// found".
CK_RV pkcs11_container_manager::record_update(HAPPLICATION app, const pkcs11_object& o, bool add) {
  open_container c;
  CK_RV rv = open(app, o, add, c.h);
  if (rv != CKR_OK) return CKR_ZEFR_CONTAINER_NOT_FOUND;
  std::string file;
  // For a removal the file name stays empty, and storing that empty name is what clears the slot.
  if (add) {
    const pkcs11_attribute* f = o.attributes().get(ZEFR_CKA_FILE_NAME);
    if (!f) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (f->value.size() > kFileNameMax) return CKR_BUFFER_TOO_SMALL;
    file.assign(f->value.begin(), f->value.end());
  }
  uint8_t type = 0, sign_cert = 0, exch_cert = 0;
  uint32_t sign_bits = 0, exch_bits = 0;
  uint32_t r = gm_GetContainerInfo(c.h, &type, &sign_bits, &exch_bits, &sign_cert, &exch_cert);
  container_record record{};
  if (r == SAR_OK) r = gm_GetContainerExtInfo(c.h, 0, kRecordSize, record.data());
  if (r != SAR_OK) return r;
  // Without the magic there is no name to clear, so a removal is finished; an addition starts from
  // a fresh record instead.
  if (!record_has_magic(record)) {
    if (!add) return CKR_OK;
    record = new_container_record();
  }
  // The container has one CKA_ID, so the object added last sets it, to empty if it has none. A
  // removal leaves it alone.
  if (add) {
    const pkcs11_attribute* id = o.attributes().get(CKA_ID);
    set_record_id(record, id ? id->value : bytes{});
  }
  // The slot depends on class and key spec; a class without a slot, such as CKO_DATA, gives -1 and
  // nothing is written.
  int slot = record_slot(o.cls(), key_spec_of(o));
  if (slot < 0) return CKR_ARGUMENTS_BAD;
  set_record_name(record, slot, file);
  return gm_SetContainerExtInfo(c.h, 0, kRecordSize, record.data());
}

// Goes through the signature and exchange sides in turn and appends objects for what the token
// holds but the record does not name. Objects appended before an error stay in the output.
CK_RV pkcs11_container_manager::load_container_objects(HAPPLICATION app, const std::string& name,
                                                       std::vector<object_ptr>& out) {
  open_container c;
  uint32_t r = gm_OpenContainer(app, name.c_str(), &c.h);
  if (r != SAR_OK) return r;
  // Both arrays are indexed by the token's flag, 0 exchange and 1 signature. The token call
  // reports the signature side first, hence the swapped indexes below.
  uint8_t type = 0, cert[2] = {};
  uint32_t bits[2] = {};  // exchange, signature
  r = gm_GetContainerInfo(c.h, &type, &bits[1], &bits[0], &cert[1], &cert[0]);
  if (r != SAR_OK) return r;
  container_record record{};
  // An unreadable record or one without the magic is no error: it counts as naming no files, so
  // everything in the container gets an object.
  bool has_record =
      gm_GetContainerExtInfo(c.h, 0, kRecordSize, record.data()) == SAR_OK && record_has_magic(record);
  auto has_file = [&](CK_ULONG cls, uint32_t spec) {
    return has_record && !record_name(record, record_slot(cls, spec)).empty();
  };
  // Stored with its terminating zero, which container_name drops again when the object is used.
  bytes cname(name.begin(), name.end());
  cname.push_back(0);
  CK_RV last = CKR_OK;
  for (uint32_t spec : {kSignature, kExchange}) {
    uint8_t flag = token_spec(spec);
    // One id serves the public key, private key and certificate of this spec, so an application
    // can match them by CKA_ID.
    bytes id = built_object_id(has_record ? &record : nullptr, name, spec);
    auto common = [&](pkcs11_object& o) {
      o.attributes().set_ulong(CKA_CLASS, static_cast<uint32_t>(o.cls()));
      o.attributes().set(CKA_ID, id.data(), id.size());
      o.attributes().set_bool(CKA_TOKEN, true);
      o.attributes().set_ulong(ZEFR_CKA_KEY_SPEC, spec);
      o.attributes().set(ZEFR_CKA_CONTAINER_NAME, cname.data(), cname.size());
      o.set_handle(built_object_handle(o.cls(), id));
      o.set_owner(0);
    };
    // The private key's file name alone decides for the pair: if it is recorded, neither half is
    // built here.
    if (bits[flag] && !has_file(CKO_PRIVATE_KEY, spec)) {
      RSAPUBLICKEYBLOB blob;
      uint32_t length = kRsaPublicBlobSize;
      uint8_t raw[kRsaPublicBlobSize] = {};
      r = gm_ExportPublicKey(c.h, flag, raw, &length);
      if (r != SAR_OK) return r;
      size_t k = bits[flag] / 8;
      // The bound on k must hold before the offset 256 - k is used below, or the copy would start
      // ahead of the modulus field.
      if (length < kRsaPublicBlobSize || k > sizeof blob.modulus) return CKR_DEVICE_ERROR;
      // The blob has 8 bytes of header, a 256-byte modulus field filled from the right, then the
      // exponent. A 1024-bit key has k = 128, so its modulus starts at byte 128 of the field.
      const uint8_t* modulus = raw + 8;
      const uint8_t* exponent = raw + 8 + 256;
      for (CK_ULONG cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        auto o = std::make_shared<pkcs11_object>(cls);
        common(*o);
        o->attributes().set_ulong(CKA_MODULUS_BITS, bits[flag]);
        o->attributes().set_ulong(CKA_KEY_TYPE, CKK_RSA);
        o->attributes().set(CKA_MODULUS, modulus + 256 - k, k);
        // Skips the exponent's first byte: 00 01 00 01 is stored as 01 00 01.
        o->attributes().set(CKA_PUBLIC_EXPONENT, exponent + 1, 3);
        o->attributes().set_bool(CKA_LOCAL, true);
        // What a key pair generated here has: a key made by other software signs, decrypts and
        // unwraps alike, and never leaves the token.
        if (cls == CKO_PUBLIC_KEY) {
          for (CK_ATTRIBUTE_TYPE usage : {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP})
            o->attributes().set_bool(usage, true);
        } else {
          for (CK_ATTRIBUTE_TYPE usage : {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_SENSITIVE})
            o->attributes().set_bool(usage, true);
          o->attributes().set_bool(CKA_EXTRACTABLE, false);
        }
        out.push_back(std::move(o));
      }
    }
    if (cert[flag] && !has_file(CKO_CERTIFICATE, spec)) {
      bytes value(kCertificateMax);
      uint32_t length = static_cast<uint32_t>(value.size());
      r = gm_ExportCertificate(c.h, flag, value.data(), &length);
      if (r != SAR_OK) {
        // Unlike a failed key export, a failed certificate does not end the loop: the other spec
        // is still loaded, and the error is returned at the end.
        last = r;
        continue;
      }
      value.resize(std::min<size_t>(length, value.size()));
      auto o = std::make_shared<pkcs11_object>(CKO_CERTIFICATE);
      common(*o);
      o->attributes().set(CKA_VALUE, value.data(), value.size());
      o->attributes().set_ulong(CKA_VALUE_LEN, static_cast<uint32_t>(value.size()));
      o->attributes().set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
      // The getters take no certificate and read the one loaded last, so they must run between
      // this load and the free. A certificate that does not parse still yields an object, only
      // without these attributes.
      if (hidconv::cert_cache_load(value.data(), value.size()) == 0) {
        size_t n = 0;
        const uint8_t* p;
        if ((p = hidconv::cert_serial(&n))) o->attributes().set(CKA_SERIAL_NUMBER, p, n);
        if ((p = hidconv::cert_subject_der(&n))) o->attributes().set(CKA_SUBJECT, p, n);
        if ((p = hidconv::cert_label(&n))) o->attributes().set(CKA_LABEL, p, n);
        if ((p = hidconv::cert_issuer_der(&n))) o->attributes().set(CKA_ISSUER, p, n);
        add_date(*o, CKA_START_DATE, hidconv::cert_start_date);
        add_date(*o, CKA_END_DATE, hidconv::cert_end_date);
        hidconv::cert_cache_free();
      }
      out.push_back(std::move(o));
    }
  }
  return last;
}

// Asks the token for its containers afresh instead of using names_. An error before the map write
// leaves the existing map contents and the card cache as they were.
CK_RV pkcs11_container_manager::rewrite_map(HAPPLICATION app) {
  FILEATTRIBUTE info;
  uint32_t r = gm_GetFileInfo(app, kContainerMapFile, &info);
  if (r != SAR_OK) {
    r = gm_CreateFile(app, kContainerMapFile, kMapFileSize, 0xFF, 0xFF);
    if (r != SAR_OK) return r;
  }
  std::vector<char> list(kContainerListSize, 0);
  uint32_t length = static_cast<uint32_t>(list.size());
  r = gm_EnumContainer(app, list.data(), &length);
  if (r != SAR_OK) return r;
  std::vector<map_entry> entries;
  for (const std::string& name : split_list(list.data(), std::min<size_t>(length, list.size()))) {
    // The map has a fixed number of records; containers beyond it are left out.
    if (entries.size() == kMapRecords) break;
    // Scoped to the loop body, so each container is closed before the next is opened.
    open_container c;
    r = gm_OpenContainer(app, name.c_str(), &c.h);
    uint8_t type = 0, sc = 0, ec = 0;
    uint32_t sb = 0, eb = 0;
    if (r == SAR_OK) r = gm_GetContainerInfo(c.h, &type, &sb, &eb, &sc, &ec);
    if (r != SAR_OK) return r;
    entries.push_back({name, static_cast<uint16_t>(sb), static_cast<uint16_t>(eb)});
  }
  auto map = build_container_map(entries);
  r = gm_WriteFile(app, kContainerMapFile, 0, map.data(), kMapFileSize);
  if (r != SAR_OK) return r;

  std::array<uint8_t, kCardCacheSize> cf{};
  // A new file starts from zeros, which the bump turns into 01 01 01 00 01 00: a fixed 1, a
  // one-byte counter and two little-endian 16-bit counters. An existing file must be read first so
  // that its counters go on.
  if (gm_GetFileInfo(app, kCardCacheFile, &info) != SAR_OK) {
    r = gm_CreateFile(app, kCardCacheFile, kCardCacheSize, 0xFF, 0x10);
    if (r != SAR_OK) return r;
  } else {
    uint32_t got = kCardCacheSize;
    r = gm_ReadFile(app, kCardCacheFile, 0, kCardCacheSize, cf.data(), &got);
    if (r != SAR_OK) return r;
  }
  // Stepped only after the map is written, so changed counters go with a map already in place.
  bump_card_cache(cf);
  return gm_WriteFile(app, kCardCacheFile, 0, cf.data(), kCardCacheSize);
}

}  // namespace hidp11
