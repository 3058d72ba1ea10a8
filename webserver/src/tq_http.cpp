// HTTP layer: request heads, chunked bodies, delivery of complete requests.
#include "hs_internal.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

const uint32_t kUnknown = 0xFFFFFFFFu;

bool inSet(char c, const char* set) {
  for (; *set; set++)
    if (*set == c) return true;
  return false;
}

// The run up to the first delimiter becomes v; the run of delimiters after it is skipped.
const char* take(const char* s, const char* end, const char* delims, hs_strref* v) {
  v->p = s;
  while (s < end && !inSet(*s, delims)) s++;
  v->len = static_cast<uint32_t>(s - v->p);
  while (s < end && inSet(*s, delims)) s++;
  return s;
}

int headLength(const char* s, int n) {
  for (int i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(c >= 0x20 && c < 0x7F) && c != '\r' && c != '\n' && c < 128) return -1;
    if (c != '\n') continue;
    if (i + 1 < n && s[i + 1] == '\n') return i + 2;
    if (i + 2 < n && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// Content-Length: digits only, and no larger than any connection may receive.
bool parseLength(const hs_strref& v, uint32_t* out) {
  if (v.len == 0 || v.len > 10) return false;
  uint64_t n = 0;
  for (uint32_t i = 0; i < v.len; i++) {
    if (v.p[i] < '0' || v.p[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(v.p[i] - '0');
  }
  if (n > HS_DEFAULT_RECV_LIMIT) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isChunked(hs_http_msg* hm) {
  hs_strref* te = hs_find_header(hm, "Transfer-Encoding");
  return te && hs_strref_compare_nocase(te, "chunked") == 0;
}

// The request is dropped with its connection: nothing is left for the close to deliver.
void invalidRequest(hs_conn* nc) {
  HS_TRACE("invalid request");
  nc->flags |= HS_F_CLOSE_NOW;
  hs_bytebuf_remove(&nc->recv_buf, nc->recv_buf.len);
}

// A head that cannot be read whole is refused, never served from the part that was read: a header
// left unread (an Origin) would count as absent.
void headTooLarge(hs_conn* nc, int isReq) {
  HS_TRACE("request head too large");
  hs_bytebuf_remove(&nc->recv_buf, nc->recv_buf.len);
  if (!isReq) {
    nc->flags |= HS_F_CLOSE_NOW;
    return;
  }
  static const char kReply[] =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  hs_queue_bytes(nc, kReply, sizeof kReply - 1);
  nc->flags |= HS_F_CLOSE_AFTER_SEND;
}

// Decodes the complete chunks after the bytes decoded before, in place. Returns false when the
// connection must close (framing that can never become valid, or no memory for the state).
bool decodeChunks(hs_conn* nc, hs_http_msg* hm, int headLen) {
  hs_proto_state* st = hs_proto_state_get(nc);
  if (!st) return false;
  hs_bytebuf* io = &nc->recv_buf;
  char* body = io->buf + headLen;
  uint32_t blen = io->len - static_cast<uint32_t>(headLen);
  uint32_t decoded = st->chunk_decoded;
  if (decoded > blen) return false;
  uint32_t i = decoded;
  bool consumed = false, last = false;
  while (i < blen) {
    uint32_t j = i;
    uint64_t size = 0;
    int h;
    while (j < blen && (h = hexValue(body[j])) >= 0) {
      size = size * 16 + static_cast<uint64_t>(h);
      if (size > nc->recv_limit) return false;
      j++;
    }
    if (j >= blen) break;
    if (j == i || body[j] != '\r') return false;
    if (j + 1 >= blen) break;
    if (body[j + 1] != '\n') return false;
    j += 2;
    if (static_cast<uint64_t>(blen - j) < size + 2) break;
    uint32_t n = static_cast<uint32_t>(size);
    if (body[j + n] != '\r' || body[j + n + 1] != '\n') return false;
    memmove(body + decoded, body + j, n);
    decoded += n;
    i = j + n + 2;
    consumed = true;
    if (n == 0) {
      last = true;
      break;
    }
  }
  hm->body.len = decoded;
  hm->message.len = kUnknown;  // the head's Content-Length does not apply to a chunked body
  if (!consumed) return true;
  uint32_t rest = blen - i;
  memmove(body + decoded, body + i, rest);
  uint32_t removed = i - decoded;
  memset(body + decoded + rest, 0, removed);
  io->len -= removed;
  st->chunk_decoded = decoded;
  nc->flags &= ~HS_F_CHUNK_DROP;
  hs_call_program(nc, HS_EVT_HTTP_CHUNK, hm);
  if (nc->flags & HS_F_CHUNK_DROP) {
    memmove(body, body + decoded, rest);
    io->len -= decoded;
    decoded = 0;
    st->chunk_decoded = 0;
    hm->body.len = 0;
  }
  if (last) hm->message.len = static_cast<uint32_t>(headLen) + decoded;
  return true;
}

}  // namespace

hs_proto_state* hs_proto_state_get(hs_conn* nc) {
  hs_proto_state* st = static_cast<hs_proto_state*>(nc->proto_data);
  if (st && st->owner == nc) return st;
  // A pointer handed on from the listener belongs to someone else.
  st = static_cast<hs_proto_state*>(calloc(1, sizeof *st));
  if (!st) return nullptr;
  st->owner = nc;
  nc->proto_data = st;
  return st;
}

void hs_proto_state_release(hs_conn* nc) {
  hs_proto_state* st = static_cast<hs_proto_state*>(nc->proto_data);
  if (st && st->owner == nc) {
    free(st);
    nc->proto_data = nullptr;
  }
}

void hs_bytebuf_remove_at(hs_bytebuf* b, uint32_t off, uint32_t n) {
  if (off >= b->len) return;
  if (n > b->len - off) n = b->len - off;
  memmove(b->buf + off, b->buf + off + n, b->len - off - n);
  b->len -= n;
}

extern "C" {

int hs_parse_request_head(hs_http_msg* hm, const char* buf, int len, int is_req) {
  if (!hm || !buf || len <= 0) return 0;
  int headLen = headLength(buf, len);
  if (headLen <= 0) return headLen;
  memset(hm, 0, sizeof *hm);
  hm->body.len = kUnknown;
  hm->message.len = kUnknown;
  hm->message.p = buf;
  hm->body.p = buf + headLen;
  const char *s = buf, *end = buf + headLen;
  while (s < end && isspace(static_cast<unsigned char>(*s))) s++;
  if (is_req) {
    s = take(s, end, " ", &hm->method);
    s = take(s, end, " ", &hm->uri);
    s = take(s, end, "\r\n", &hm->proto);
    if (hm->uri.p <= hm->method.p || hm->proto.p <= hm->uri.p) return -1;
    const char* q = static_cast<const char*>(memchr(hm->uri.p, '?', hm->uri.len));
    if (q) {
      hm->query_string.p = q + 1;
      hm->query_string.len = static_cast<uint32_t>(hm->uri.p + hm->uri.len - (q + 1));
      hm->uri.len = static_cast<uint32_t>(q - hm->uri.p);
    }
  } else {
    s = take(s, end, " ", &hm->proto);
    if (end - s < 4 || s[3] != ' ') return -1;
    int code = 0;
    for (int i = 0; i < 3; i++) {
      if (s[i] < '0' || s[i] > '9') return -1;
      code = code * 10 + (s[i] - '0');
    }
    if (code < 100 || code >= 600) return -1;
    hm->resp_code = code;
    s = take(s + 4, end, "\r\n", &hm->resp_status_msg);
  }
  // Every header line is read, an empty value included: what follows one is as much the request's as
  // what precedes it. A head with more headers than are kept cannot be read whole.
  if (headLen > HS_MAX_HTTP_HEAD) return HS_HEAD_TOO_LARGE;
  int count = 0;
  while (s < end) {
    const char* eol = static_cast<const char*>(memchr(s, '\n', static_cast<size_t>(end - s)));
    const char* lineEnd = eol ? eol : end;
    const char* next = eol ? eol + 1 : end;
    while (lineEnd > s && lineEnd[-1] == '\r') lineEnd--;
    if (lineEnd == s) break;  // the empty line that ends the head
    if (count == HS_MAX_HTTP_HEADERS - 1) return HS_HEAD_TOO_LARGE;
    hs_strref *k = &hm->header_names[count], *v = &hm->header_values[count];
    const char* p = take(s, lineEnd, ": ", k);
    // A line without a name of its own (a folded line, a bare value) is no header.
    if (k->len == 0 || !memchr(s, ':', static_cast<size_t>(lineEnd - s))) return -1;
    v->p = p;
    v->len = static_cast<uint32_t>(lineEnd - p);
    while (v->len > 0 && v->p[v->len - 1] == ' ') v->len--;
    if (k->len >= 14 && strncasecmp(k->p, "Content-Length", 14) == 0) {
      uint32_t n;
      if (!parseLength(*v, &n)) return -1;
      hm->body.len = n;
      hm->message.len = static_cast<uint32_t>(headLen) + n;
    }
    count++;
    s = next;
  }
  if (is_req && hm->body.len == kUnknown && hs_strref_compare_nocase(&hm->method, "PUT") != 0 &&
      hs_strref_compare_nocase(&hm->method, "POST") != 0) {
    hm->body.len = 0;
    hm->message.len = static_cast<uint32_t>(headLen);
  }
  return headLen;
}

hs_strref* hs_find_header(hs_http_msg* hm, const char* name) {
  size_t len = strlen(name);
  for (int i = 0; i < HS_MAX_HTTP_HEADERS && hm->header_names[i].len > 0; i++) {
    hs_strref* k = &hm->header_names[i];
    if (k->len == len && strncasecmp(k->p, name, len) == 0) return &hm->header_values[i];
  }
  return nullptr;
}

int hs_strref_compare(const char* str, const hs_strref* ref) {
  size_t n1 = strlen(str), n2 = ref->len;
  size_t n = n1 < n2 ? n1 : n2;
  for (size_t i = 0; i < n; i++) {
    int d = static_cast<unsigned char>(str[i]) - static_cast<unsigned char>(ref->p[i]);
    if (d) return d;
  }
  return static_cast<int>(n1) - static_cast<int>(n2);
}

int hs_strref_compare_nocase(const hs_strref* ref, const char* str) {
  size_t n1 = ref->len, n2 = strlen(str);
  size_t n = n1 < n2 ? n1 : n2;
  for (size_t i = 0; i < n; i++) {
    int d = tolower(static_cast<unsigned char>(ref->p[i])) - tolower(static_cast<unsigned char>(str[i]));
    if (d) return d;
  }
  return static_cast<int>(n1) - static_cast<int>(n2);
}

void hs_http_protocol_handler(hs_conn* nc, int ev, void* ev_data) {
  hs_bytebuf* io = &nc->recv_buf;
  int isReq = nc->listener != nullptr;
  if (ev == HS_EVT_CLOSE) {
    // Only a body that runs to the close is completed by it. A message whose length or chunks say
    // more was coming was cut short, and one that all arrived carries only its own bytes.
    hs_http_msg hm;
    if (io->len > 0 && hs_parse_request_head(&hm, io->buf, static_cast<int>(io->len), isReq) > 0 &&
        !isChunked(&hm)) {
      if (hm.message.len == kUnknown) {
        hm.message.len = io->len;
        hm.body.len = static_cast<uint32_t>(io->buf + io->len - hm.body.p);
      }
      if (hm.message.len <= io->len)
        hs_call_program(nc, isReq ? HS_EVT_HTTP_REQUEST : HS_EVT_HTTP_REPLY, &hm);
    }
    hs_proto_state_release(nc);
  }
  hs_call_program(nc, ev, ev_data);
  if (ev != HS_EVT_RECV || (nc->flags & HS_F_CLOSE_NOW) || io->len == 0) return;
  if (nc->flags & HS_F_CLOSE_AFTER_SEND) {
    // Refused already: what still arrives is not read.
    hs_bytebuf_remove(io, io->len);
    return;
  }

  hs_http_msg hm;
  int headLen = hs_parse_request_head(&hm, io->buf, static_cast<int>(io->len), isReq);
  if (headLen > 0 && isChunked(&hm) && !decodeChunks(nc, &hm, headLen)) {
    invalidRequest(nc);
    return;
  }
  if (headLen == HS_HEAD_TOO_LARGE || (headLen == 0 && io->len >= HS_MAX_HTTP_HEAD)) {
    headTooLarge(nc, isReq);
    return;
  }
  if (headLen < 0) {
    invalidRequest(nc);
    return;
  }
  if (headLen == 0) return;
  if (isReq && hs_find_header(&hm, "Sec-WebSocket-Key")) {
    hs_ws_upgrade(nc, &hm, headLen);
    return;
  }
  if (io->len < hm.message.len) {
    // A message that can never fit, or a buffer full without one, would stall the connection.
    if ((hm.message.len != kUnknown && hm.message.len > nc->recv_limit) || io->len >= nc->recv_limit)
      invalidRequest(nc);
    return;
  }
  uint32_t msgLen = hm.message.len;
  nc->flags |= HS_F_SERVED;
  hs_call_program(nc, isReq ? HS_EVT_HTTP_REQUEST : HS_EVT_HTTP_REPLY, &hm);
  hs_bytebuf_remove(io, msgLen);
  hs_proto_state* st = static_cast<hs_proto_state*>(nc->proto_data);
  if (st && st->owner == nc) st->chunk_decoded = 0;  // the next request on this connection starts afresh
}

}  // extern "C"
