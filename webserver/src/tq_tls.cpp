// TLS on listeners: certificate and key from PEM texts in memory, one session per accepted connection.
#include "hs_internal.h"

#include <errno.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct TlsMethod {
  int endpoint;  // MBEDTLS_SSL_IS_CLIENT or MBEDTLS_SSL_IS_SERVER
  int major, minor;
};

// TLS 1.2 is the oldest protocol offered.
const TlsMethod kServerMethod = {MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3};
const TlsMethod kClientMethod = {MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3};

const char kPersonalisation[16] = {'t', 'q', '_', 'h', 't', 't', 'p', 'd',
                                   '-', 'd', 'r', 'b', 'g', '-', '0', '1'};

struct Rng {
  std::once_flag once;
  std::mutex lock;  // sessions of several managers on several threads draw from one generator
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool seeded = false;
};

Rng& rng() {
  static Rng* r = new Rng;  // lives until the process ends; sessions may outlive static destructors
  return *r;
}

int drawRandom(void*, unsigned char* out, size_t len) {
  Rng& r = rng();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.seeded) return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
  return mbedtls_ctr_drbg_random(&r.drbg, out, len);
}

// Shared by the listener and every session made from it, so that a new certificate on the
// listener cannot pull the configuration away from sessions still running.
struct TlsContext {
  std::atomic<int> refs{1};
  const TlsMethod* method = nullptr;
  mbedtls_x509_crt cert;
  mbedtls_x509_crt extra;  // second chain, unused here
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  TlsContext() {
    mbedtls_x509_crt_init(&cert);
    mbedtls_x509_crt_init(&extra);
    mbedtls_pk_init(&key);
    mbedtls_ssl_config_init(&conf);
  }
  ~TlsContext() {
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&extra);
    mbedtls_x509_crt_free(&cert);
  }
};

struct TlsSession {
  mbedtls_ssl_context ssl;
  int sock = -1;
  int last = 0;
  uint32_t bytesIn = 0;
  TlsContext* ctx = nullptr;
};

int sendCallback(void* p, const unsigned char* buf, size_t len) {
  TlsSession* s = static_cast<TlsSession*>(p);
  if (s->sock < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
  ssize_t n = send(s->sock, buf, len, MSG_NOSIGNAL);  // a vanished peer must not raise SIGPIPE
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int recvCallback(void* p, unsigned char* buf, size_t len) {
  TlsSession* s = static_cast<TlsSession*>(p);
  if (s->sock < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
  ssize_t n = recv(s->sock, buf, len, 0);
  if (n > 0) s->bytesIn += static_cast<uint32_t>(n);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

bool looksPem(const char* text, size_t len, const char* marker) {
  size_t m = strlen(marker);
  for (size_t i = 0; i + m <= len; i++)
    if (memcmp(text + i, marker, m) == 0) return true;
  return false;
}

// The parsers want PEM texts terminated and counted with their zero.
std::vector<unsigned char> terminated(const char* text, size_t len) {
  std::vector<unsigned char> v(text, text + len);
  v.push_back(0);
  return v;
}

bool loadCertAndKey(TlsContext* c, const char* cert, size_t certLen, const char* key, size_t keyLen) {
  if (!cert || !key || certLen == 0 || keyLen == 0) return false;
  int r;
  if (looksPem(cert, certLen, "-----BEGIN")) {
    std::vector<unsigned char> t = terminated(cert, certLen);
    r = mbedtls_x509_crt_parse(&c->cert, t.data(), t.size());
  } else {
    r = mbedtls_x509_crt_parse_der(&c->cert, reinterpret_cast<const unsigned char*>(cert), certLen);
  }
  if (r != 0) return false;
  // The key must be a PKCS#1 RSA key in PEM form.
  if (!looksPem(key, keyLen, "-----BEGIN RSA PRIVATE KEY-----")) return false;
  std::vector<unsigned char> k = terminated(key, keyLen);
  if (mbedtls_pk_parse_key(&c->key, k.data(), k.size(), nullptr, 0) != 0) return false;
  if (mbedtls_pk_get_type(&c->key) != MBEDTLS_PK_RSA) return false;
  return true;
}

bool configure(TlsContext* c) {
  mbedtls_ssl_config* conf = &c->conf;
  if (mbedtls_ssl_config_defaults(conf, c->method->endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return false;
  mbedtls_ssl_conf_min_version(conf, c->method->major, c->method->minor);
  mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_NONE);
  mbedtls_ssl_conf_rng(conf, drawRandom, nullptr);
  return mbedtls_ssl_conf_own_cert(conf, &c->cert, &c->key) == 0;
}

}  // namespace

void hs_tls_seed_once(void) {
  Rng& r = rng();
  std::call_once(r.once, [&r] {
    mbedtls_entropy_init(&r.entropy);
    mbedtls_ctr_drbg_init(&r.drbg);
    r.seeded = mbedtls_ctr_drbg_seed(&r.drbg, mbedtls_entropy_func, &r.entropy,
                                     reinterpret_cast<const unsigned char*>(kPersonalisation),
                                     sizeof kPersonalisation) == 0;
  });
}

void hs_tls_ctx_release(void* p) {
  TlsContext* c = static_cast<TlsContext*>(p);
  if (c && c->refs.fetch_sub(1) == 1) delete c;
}

void* hs_tls_session_new(void* p) {
  TlsContext* c = static_cast<TlsContext*>(p);
  if (!c) return nullptr;
  TlsSession* s = new (std::nothrow) TlsSession;
  if (!s) return nullptr;
  mbedtls_ssl_init(&s->ssl);
  if (mbedtls_ssl_setup(&s->ssl, &c->conf) != 0) {
    mbedtls_ssl_free(&s->ssl);
    delete s;
    return nullptr;
  }
  c->refs.fetch_add(1);
  s->ctx = c;
  return s;
}

void hs_tls_session_free(void* p) {
  TlsSession* s = static_cast<TlsSession*>(p);
  if (!s) return;
  mbedtls_ssl_free(&s->ssl);
  hs_tls_ctx_release(s->ctx);
  delete s;
}

void hs_tls_bind_socket(void* p, int sock) {
  TlsSession* s = static_cast<TlsSession*>(p);
  s->last = 0;
  s->sock = sock;
  mbedtls_ssl_set_bio(&s->ssl, s, sendCallback, recvCallback, nullptr);
}

int hs_tls_read(void* p, void* buf, size_t len) {
  return mbedtls_ssl_read(&static_cast<TlsSession*>(p)->ssl, static_cast<unsigned char*>(buf), len);
}

int hs_tls_write(void* p, const void* buf, size_t len) {
  return mbedtls_ssl_write(&static_cast<TlsSession*>(p)->ssl, static_cast<const unsigned char*>(buf), len);
}

void hs_tls_set_last(void* p, int result) { static_cast<TlsSession*>(p)->last = result; }

bool hs_tls_pending(void* p) {
  mbedtls_ssl_context* ssl = &static_cast<TlsSession*>(p)->ssl;
  return mbedtls_ssl_get_bytes_avail(ssl) > 0 || mbedtls_ssl_check_pending(ssl);
}

uint32_t hs_tls_take_bytes_in(void* p) {
  TlsSession* s = static_cast<TlsSession*>(p);
  uint32_t n = s->bytesIn;
  s->bytesIn = 0;
  return n;
}

int hs_tls_error(hs_conn* nc) {
  TlsSession* s = static_cast<TlsSession*>(nc->tls_session);
  if (!s) return 0;
  // Waiting for one direction replaces waiting for the other, or the poll would never resume it.
  if (s->last == MBEDTLS_ERR_SSL_WANT_READ) {
    nc->flags = (nc->flags & ~HS_F_TLS_NEED_WRITE) | HS_F_TLS_NEED_READ;
  } else if (s->last == MBEDTLS_ERR_SSL_WANT_WRITE) {
    nc->flags = (nc->flags & ~HS_F_TLS_NEED_READ) | HS_F_TLS_NEED_WRITE;
  } else {
    if (nc->flags & HS_F_TLS_READY) {
      static const unsigned char none = 0;
      s->last = mbedtls_ssl_write(&s->ssl, &none, 0);
    }
    nc->flags |= HS_F_CLOSE_NOW;
  }
  return s->last;
}

void hs_tls_handshake_step(hs_conn* nc) {
  TlsSession* s = static_cast<TlsSession*>(nc->tls_session);
  if (!s) return;
  s->last = mbedtls_ssl_handshake(&s->ssl);
  if (s->last == 0) {
    nc->flags &= ~(HS_F_TLS_NEED_READ | HS_F_TLS_NEED_WRITE);
    nc->flags |= HS_F_TLS_READY;
    if (nc->listener) {
      struct sockaddr_in6 local {};  // room for either family
      socklen_t sl = sizeof local;
      getsockname(nc->sock, reinterpret_cast<struct sockaddr*>(&local), &sl);
      hs_dispatch_event(nullptr, nc, HS_EVT_ACCEPT, &local);
    }
    return;
  }
  hs_tls_error(nc);
  if (s->last != MBEDTLS_ERR_SSL_WANT_READ && s->last != MBEDTLS_ERR_SSL_WANT_WRITE) {
    HS_TRACE("SSL error");
    nc->flags |= HS_F_CLOSE_NOW;
  }
}

extern "C" const char* hs_use_tls(hs_conn* nc, const char* cert, size_t cert_len, const char* key,
                                  size_t key_len) {
  if (!nc) return "SSL_CTX_new() failed";
  if (nc->tls_session) {
    hs_tls_session_free(nc->tls_session);
    nc->tls_session = nullptr;
  }
  if (nc->tls_ctx) {
    hs_tls_ctx_release(nc->tls_ctx);
    nc->tls_ctx = nullptr;
  }
  TlsContext* c = new (std::nothrow) TlsContext;
  if (!c) return "SSL_CTX_new() failed";
  c->method = (nc->flags & HS_F_LISTENER) ? &kServerMethod : &kClientMethod;
  if (!loadCertAndKey(c, cert, cert_len, key, key_len) || !configure(c)) {
    delete c;
    HS_TRACE("Invalid ssl cert");
    return "Invalid ssl cert";
  }
  nc->tls_ctx = c;
  if (nc->flags & HS_F_LISTENER) return nullptr;
  nc->tls_session = hs_tls_session_new(c);
  if (!nc->tls_session) return "SSL_new() failed";
  if (nc->sock != -1) hs_tls_bind_socket(nc->tls_session, nc->sock);
  return nullptr;
}
