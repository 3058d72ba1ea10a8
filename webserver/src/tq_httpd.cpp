// Connection manager and poll loop.
#include "hs_internal.h"
#include "hs_loop.h"

#include <ctype.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#pragma weak hs_request_handler

int hs_trace_level = 0;
int hs_idle_timeout = HS_IDLE_TIMEOUT;
int hs_recv_grace = HS_RECV_GRACE;
uint32_t hs_min_recv_rate = HS_MIN_RECV_RATE;
uint32_t hs_send_hard_limit = HS_SEND_HARD_LIMIT;

namespace {

const char kSourceName[] = "tq_httpd";
const uint32_t kReadBlock = 1024;
const int kControlDatagram = 8196;
const int kUdpDatagram = 1500;

const int kMaxEvents = 256;
const double kSweepInterval = 1.0;  // seconds; every connection is visited at least this often

int64_t nowSeconds() { return static_cast<int64_t>(hs_clock()); }

void setNonBlocking(int sock) {
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl >= 0) fcntl(sock, F_SETFL, fl | O_NONBLOCK);
}

void setNoInherit(int sock) {
  int fl = fcntl(sock, F_GETFD, 0);
  if (fl >= 0) fcntl(sock, F_SETFD, fl | FD_CLOEXEC);
}

void closeSocket(int& sock) {
  if (sock != -1) close(sock);
  sock = -1;
}

bool ioFailed(ssize_t n) {
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EINTR && errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK;
}

// An address of either family (sockaddr_in6 has room for both).
void addrText(const struct sockaddr_in6* sa, char* out, size_t size) {
  char ip[INET6_ADDRSTRLEN] = "0.0.0.0";
  if (sa->sin6_family == AF_INET6) {
    inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
    snprintf(out, size, "[%s]:%u", ip, ntohs(sa->sin6_port));
    return;
  }
  const auto* v4 = reinterpret_cast<const struct sockaddr_in*>(sa);
  inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
  snprintf(out, size, "%s:%u", ip, ntohs(v4->sin_port));
}

void dumpBytes(FILE* fp, const unsigned char* p, int n) {
  for (int off = 0; off < n; off += 16) {
    fprintf(fp, "%04x ", off);
    int i = 0;
    for (; i < 16 && off + i < n; i++) fprintf(fp, " %02x", p[off + i]);
    for (; i < 16; i++) fputs("   ", fp);
    char text[17];
    int k = 0;
    for (; k < 16 && off + k < n; k++) {
      unsigned char c = p[off + k];
      text[k] = (c < 32 || c > 126) ? '.' : static_cast<char>(c);
    }
    text[k] = '\0';
    fprintf(fp, "  %s\n", text);
  }
  fputc('\n', fp);
}

void dumpTraffic(hs_conn* nc, const void* data, int n, int ev) {
  const char* name = nc->mgr ? nc->mgr->hexdump_file : nullptr;
  if (!name) return;
  FILE* fp = nullptr;
  bool own = false;
  if (strcmp(name, "-") == 0) {
    fp = stdout;
  } else if (strcmp(name, "--") == 0) {
    fp = stderr;
  } else {
    fp = fopen(name, "a");
    own = true;
  }
  if (!fp) return;
  struct sockaddr_in6 local {};
  socklen_t sl = sizeof local;
  if (nc->sock != -1) getsockname(nc->sock, reinterpret_cast<struct sockaddr*>(&local), &sl);
  char src[64], dst[64];
  addrText(&local, src, sizeof src);
  addrText(&nc->peer6, dst, sizeof dst);
  const char* dir = ev == HS_EVT_RECV      ? "<-"
                    : ev == HS_EVT_SEND    ? "->"
                    : ev == HS_EVT_ACCEPT  ? "<A"
                    : ev == HS_EVT_CONNECT ? "C>"
                                           : "XX";
  fprintf(fp, "%lu %p %s %s %s %d\n", static_cast<unsigned long>(nowSeconds()), static_cast<void*>(nc), src,
          dir, dst, n);
  if (n > 0 && data) dumpBytes(fp, static_cast<const unsigned char*>(data), n);
  if (own)
    fclose(fp);
  else
    fflush(fp);
}

void unlinkConn(hs_conn* nc) {
  hs_manager* m = nc->mgr;
  if (nc->prev)
    nc->prev->next = nc->next;
  else if (m && m->conns == nc)
    m->conns = nc->next;
  if (nc->next) nc->next->prev = nc->prev;
  nc->next = nc->prev = nullptr;
}

// Drops what a connection holds of a message that will never be delivered, and closes it.
void dropPartial(hs_conn* nc) {
  nc->flags |= HS_F_CLOSE_NOW;
  hs_bytebuf_remove(&nc->recv_buf, nc->recv_buf.len);
}

// Bytes of an incomplete message (or of a TLS handshake) arrived: the rate check measures from its start.
void countIncoming(hs_conn* nc, uint32_t n, double now) {
  if (nc->rx_start == 0) {
    nc->rx_start = now;
    nc->rx_bytes = 0;
  }
  nc->rx_bytes = n > 0xFFFFFFFFu - nc->rx_bytes ? 0xFFFFFFFFu : nc->rx_bytes + n;
}

// After the handlers had the received bytes: what they consumed no longer counts against the caps.
void settleIncoming(hs_conn* nc) {
  if ((nc->loop_marks & kMarkBigPartial) && nc->recv_buf.len <= HS_BIG_PARTIAL) {
    nc->loop_marks &= ~kMarkBigPartial;
    if (nc->mgr && nc->mgr->loop) nc->mgr->loop->big_partials--;
  }
  if (nc->recv_buf.len == 0 && (!nc->tls_session || (nc->flags & HS_F_TLS_READY))) nc->rx_start = 0;
}

// Few connections of a manager may hold a big incomplete message at once; false when this one must go.
bool admitBigPartial(hs_conn* nc) {
  if (nc->recv_buf.len <= HS_BIG_PARTIAL || (nc->loop_marks & kMarkBigPartial) || !nc->mgr || !nc->mgr->loop)
    return true;
  hs_loop* loop = nc->mgr->loop;
  if (loop->big_partials >= HS_MAX_BIG_PARTIALS) return false;
  loop->big_partials++;
  nc->loop_marks |= kMarkBigPartial;
  return true;
}

// Adopts a received block: the first block becomes the buffer; later ones are appended.
void takeReceived(hs_conn* nc, char* blk, int n) {
  if (nc->flags & HS_F_CLOSE_NOW) {
    HS_TRACE("%p discarded %d bytes", static_cast<void*>(nc), n);
    free(blk);
    return;
  }
  double now = hs_clock();
  nc->last_io_time = static_cast<int64_t>(now);
  hs_bytebuf* io = &nc->recv_buf;
  uint32_t un = static_cast<uint32_t>(n);
  if (io->len == 0) {
    free(io->buf);
    io->buf = blk;
    io->len = io->size = un;
  } else {
    uint32_t room = io->len < nc->recv_limit ? nc->recv_limit - io->len : 0;
    // Bytes that cannot be kept would corrupt the stream: close instead of dropping them.
    bool ok = un <= room && hs_bytebuf_append(io, blk, un) == un;
    free(blk);
    if (!ok) {
      HS_TRACE("OOM");
      dropPartial(nc);  // nor may the close deliver a request with a hole in it
      return;
    }
  }
  countIncoming(nc, un, now);
  if (!admitBigPartial(nc)) {
    HS_TRACE("%p too many big partial messages", static_cast<void*>(nc));
    dropPartial(nc);
    return;
  }
  hs_dispatch_event(nullptr, nc, HS_EVT_RECV, &n);
  // Everything received was consumed: the peer got what it came for.
  if (io->len == 0) nc->flags |= HS_F_SERVED;
  settleIncoming(nc);
}

// drain: the peer has closed its side, so its last bytes and its close are read in this pass.
void connRead(hs_conn* nc, bool drain) {
  if (nc->tls_session) {
    if (!(nc->flags & HS_F_TLS_READY)) {
      hs_tls_handshake_step(nc);
      if (uint32_t n = hs_tls_take_bytes_in(nc->tls_session)) countIncoming(nc, n, hs_clock());
      if (!(nc->flags & HS_F_TLS_READY)) return;
      settleIncoming(nc);
    }
    for (;;) {
      uint32_t room = hs_read_room(nc);
      if (room == 0) return;
      char* blk = static_cast<char*>(malloc(kReadBlock));
      if (!blk) return;
      int n = hs_tls_read(nc->tls_session, blk, room);
      if (n > 0) {
        HS_TRACE("%p %d bytes <- %d (SSL)", static_cast<void*>(nc), n, nc->sock);
        takeReceived(nc, blk, n);
        if (nc->flags & HS_F_CLOSE_NOW) return;
        // A record read whole with nothing held back leaves no cause for another read now: more bytes
        // on the socket make the wait report it again (one receive less per request).
        if (!drain && !hs_tls_pending(nc->tls_session)) return;
        continue;
      }
      free(blk);
      hs_tls_set_last(nc->tls_session, n);
      hs_tls_error(nc);
      return;
    }
  }
  // A short read leaves the socket empty; when it is not, the wait reports it again.
  for (;;) {
    uint32_t room = hs_read_room(nc);
    if (room == 0) return;
    char* blk = static_cast<char*>(malloc(kReadBlock));
    if (!blk) return;
    ssize_t n = recv(nc->sock, blk, room, 0);
    int err = errno;
    HS_TRACE("%p %d bytes (PLAIN) <- %d", static_cast<void*>(nc), static_cast<int>(n), nc->sock);
    if (n > 0)
      takeReceived(nc, blk, static_cast<int>(n));
    else
      free(blk);
    errno = err;
    if (ioFailed(n)) {
      nc->flags |= HS_F_CLOSE_NOW;
      return;
    }
    if (n < 0 || (nc->flags & HS_F_CLOSE_NOW) || (static_cast<uint32_t>(n) < room && !drain)) return;
  }
}

// eager: the socket was not reported writable; a write that takes nothing is then no send.
void connWrite(hs_conn* nc, bool eager) {
  hs_bytebuf* io = &nc->send_buf;
  if (io->len == 0) return;
  if (nc->tls_session) {
    if (!(nc->flags & HS_F_TLS_READY)) {
      hs_tls_handshake_step(nc);
      return;
    }
    while (io->len > 0) {
      int n = hs_tls_write(nc->tls_session, io->buf, io->len);
      if (n > 0) {
        nc->last_io_time = nowSeconds();
        nc->flags &= ~(HS_F_TLS_NEED_READ | HS_F_TLS_NEED_WRITE);
        hs_bytebuf_remove(io, static_cast<uint32_t>(n));
        hs_dispatch_event(nullptr, nc, HS_EVT_SEND, &n);
        continue;
      }
      hs_tls_set_last(nc->tls_session, n);
      hs_tls_error(nc);
      if (nc->flags & HS_F_CLOSE_NOW) hs_dispatch_event(nullptr, nc, HS_EVT_SEND, &n);
      return;
    }
    return;
  }
  ssize_t r;
  if (nc->flags & HS_F_UDP)
    r = sendto(nc->sock, io->buf, io->len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&nc->peer),
               sizeof nc->peer);
  else
    r = send(nc->sock, io->buf, io->len, MSG_NOSIGNAL);
  int n = static_cast<int>(r);
  if (n > 0) {
    nc->last_io_time = nowSeconds();
    hs_bytebuf_remove(io, static_cast<uint32_t>(n));
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    nc->flags |= HS_F_CLOSE_NOW;
  } else if (eager) {
    return;
  }
  hs_dispatch_event(nullptr, nc, HS_EVT_SEND, &n);
}

int openSpare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Out of descriptors: the spare one makes room to accept the waiting connection and close it at
// once, so that the listener does not stay readable for ever. False when there is no spare to use.
bool refuseOne(hs_conn* ls, hs_loop* loop) {
  if (!loop || loop->spare_fd < 0) return false;
  close(loop->spare_fd);
  int sock = accept4(ls->sock, nullptr, nullptr, SOCK_CLOEXEC);
  if (sock >= 0) {
    close(sock);
    loop->refused++;
  }
  loop->spare_fd = openSpare();
  return sock >= 0;
}

void logRefusals(hs_loop* loop, double now) {
  if (loop->refused == 0 || (loop->refusal_logged > 0 && now - loop->refusal_logged < 10)) return;
  loop->refusal_logged = now;
  fprintf(stderr, "%s: no descriptor free: refused %lu connection(s) so far\n", kSourceName, loop->refused);
}

void acceptOne(hs_conn* ls, int sock, const struct sockaddr* sa) {
  if (ls->mgr && ls->mgr->accept_check && !ls->mgr->accept_check(ls, sock, sa)) {
    HS_TRACE("%p refused fd=%d", static_cast<void*>(ls), sock);
    close(sock);
    return;
  }
  hs_conn* c = hs_accept_conn(ls, sa);
  if (!c) {
    close(sock);
    return;
  }
  hs_conn_attach_socket(c, sock);
  if (ls->tls_ctx) {
    c->tls_session = hs_tls_session_new(ls->tls_ctx);
    if (!c->tls_session) {
      HS_TRACE("SSL error");
      hs_conn_close(c);
      return;
    }
    hs_tls_bind_socket(c->tls_session, sock);
  }
}

// Takes every connection waiting on the listener, so that a burst does not wait for later passes.
void acceptPending(hs_conn* ls) {
  hs_loop* loop = ls->mgr ? ls->mgr->loop : nullptr;
  for (int i = 0; i < HS_LISTEN_BACKLOG; i++) {
    struct sockaddr_in6 sa {};
    socklen_t sl = sizeof sa;
    int sock = accept4(ls->sock, reinterpret_cast<struct sockaddr*>(&sa), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock >= 0) {
      acceptOne(ls, sock, reinterpret_cast<const struct sockaddr*>(&sa));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    bool noDescriptor = errno == EMFILE || errno == ENFILE;
    if (noDescriptor && refuseOne(ls, loop)) continue;
    // No spare, or the kernel is short of memory: leave the listener alone for a moment.
    if (loop) loop->listen_pause_until = hs_clock() + 0.1;
    break;
  }
  if (loop) logRefusals(loop, hs_clock());
}

void udpRoute(hs_conn* ls) {
  char* buf = static_cast<char*>(malloc(kUdpDatagram));
  if (!buf) return;
  struct sockaddr_in sa {};
  socklen_t sl = sizeof sa;
  ssize_t n = recvfrom(ls->sock, buf, kUdpDatagram, 0, reinterpret_cast<struct sockaddr*>(&sa), &sl);
  if (n <= 0) {
    free(buf);
    return;
  }
  hs_conn* nc = nullptr;
  for (hs_conn* c = ls->mgr->conns; c; c = c->next) {
    if ((c->flags & HS_F_UDP) && c->listener == ls && c->peer.sin_port == sa.sin_port &&
        c->peer.sin_addr.s_addr == sa.sin_addr.s_addr) {
      nc = c;
      break;
    }
  }
  if (!nc) {
    nc = hs_new_conn(ls->mgr, ls->handler, ls->user_data, 0, nullptr);
    if (!nc) {
      free(buf);
      return;
    }
    nc->flags |= HS_F_UDP;
    nc->sock = ls->sock;
    nc->listener = ls;
    nc->peer = sa;
    nc->proto_handler = ls->proto_handler;
    nc->proto_data = ls->proto_data;
    nc->recv_limit = ls->recv_limit;
    hs_link_conn(ls->mgr, nc);
    hs_dispatch_event(nullptr, nc, HS_EVT_ACCEPT, &nc->peer);
  }
  if (static_cast<uint32_t>(n) > hs_read_room(nc) && nc->recv_buf.len > 0) {
    free(buf);
    return;  // a datagram that does not fit is dropped whole
  }
  takeReceived(nc, buf, static_cast<int>(n));
}

void controlRead(hs_manager* m) {
  char buf[kControlDatagram];
  ssize_t n = recv(m->ctl[1], buf, sizeof buf, MSG_DONTWAIT);
  HS_TRACE("read %d from ctl socket", static_cast<int>(n));
  // The pair only keeps the wait supplied with a socket; a datagram never carries code to call.
  if (n >= 0) (void)!send(m->ctl[1], "", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void fireTimer(hs_conn* nc, double now) {
  if (nc->timer > 0 && nc->timer <= now) {
    double before = nc->timer;
    hs_dispatch_event(nullptr, nc, HS_EVT_TIMER, &now);
    if (nc->timer == before) nc->timer = 0;  // a handler re-arms by storing a new time
  }
}

void handleIo(hs_conn* nc, int bits, double now) {
  int64_t nowS = static_cast<int64_t>(now);
  if (bits & kReadable) {
    if ((nc->flags & HS_F_UDP) && (nc->flags & HS_F_LISTENER)) {
      udpRoute(nc);
    } else if (nc->flags & HS_F_LISTENER) {
      acceptPending(nc);
      return;
    } else {
      connRead(nc, (bits & kPeerClosed) != 0);
    }
    if (nc->flags & HS_F_CLOSE_NOW) return;
  }
  if (bits & kWritable) {
    if (nc->tls_session && !(nc->flags & HS_F_TLS_READY))
      hs_tls_handshake_step(nc);
    else if (nc->send_buf.len > 0)
      connWrite(nc, false);
  } else if ((bits & kReadable) && nc->send_buf.len > 0 && !(nc->flags & (HS_F_UDP | HS_F_LISTENER)) &&
             (!nc->tls_session || (nc->flags & HS_F_TLS_READY))) {
    // A reply made while handling the request goes out now rather than after another wait.
    connWrite(nc, true);
  }
  if (!(bits & (kReadable | kWritable))) hs_dispatch_event(nullptr, nc, HS_EVT_POLL, &nowS);
  fireTimer(nc, now);
  // A peer must not hold a socket and memory for ever with a request (or TLS handshake) it never
  // completes or sends at a trickle, nor with replies it never reads. What it sent of a request is not
  // a request: the close must not deliver it.
  if (!nc->listener || (nc->flags & (HS_F_UDP | HS_F_CLOSE_NOW))) return;
  bool partial = nc->recv_buf.len > 0 || (nc->tls_session && !(nc->flags & HS_F_TLS_READY));
  bool idle = nowS - nc->last_io_time >= hs_idle_timeout;
  double elapsed = nc->rx_start > 0 ? now - nc->rx_start : 0;
  if ((idle && (partial || nc->send_buf.len > 0 || !(nc->flags & HS_F_SERVED))) ||
      (partial && elapsed >= hs_recv_grace && nc->rx_bytes < hs_min_recv_rate * elapsed)) {
    HS_TRACE("%p timed out", static_cast<void*>(nc));
    dropPartial(nc);
  }
}

// The listener's socket on the connection's address (IPv4, or IPv6 alone); -1 with errno kept.
int listenSocket(hs_conn* nc, int proto) {
  const bool six = nc->peer6.sin6_family == AF_INET6;
  struct sockaddr* sa = reinterpret_cast<struct sockaddr*>(six ? static_cast<void*>(&nc->peer6)
                                                               : static_cast<void*>(&nc->peer));
  socklen_t sl = six ? sizeof nc->peer6 : sizeof nc->peer;
  int sock = socket(six ? AF_INET6 : AF_INET, proto | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (six && setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) || bind(sock, sa, sl) != 0 ||
      (proto == SOCK_STREAM && listen(sock, HS_LISTEN_BACKLOG) != 0)) {
    int e = errno;
    close(sock);
    errno = e;
    return -1;
  }
  setNonBlocking(sock);
  getsockname(sock, sa, &sl);
  return sock;
}

// "[addr]:port" (after an optional "tcp://"): an IPv6 listener address; the characters used, or -1.
int parseAddr6(const char* str, struct sockaddr_in6* sa) {
  const char* s = strncmp(str, "tcp://", 6) == 0 ? str + 6 : str;
  if (*s != '[') return -1;
  const char* close = strchr(s, ']');
  if (!close || close[1] != ':' || close - s - 1 >= INET6_ADDRSTRLEN) return -1;
  char host[INET6_ADDRSTRLEN] = {0};
  memcpy(host, s + 1, static_cast<size_t>(close - s - 1));
  memset(sa, 0, sizeof *sa);
  sa->sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, host, &sa->sin6_addr) != 1) return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long port = strtoul(close + 2, &end, 10);
  if (end == close + 2 || errno != 0 || port >= 65535 || (*end && *end != ',' && !isspace(*end))) return -1;
  sa->sin6_port = htons(static_cast<uint16_t>(port));
  return static_cast<int>(end - str);
}

bool hostsLookup(const char* host, struct in_addr* out) {
  FILE* fp = fopen("/etc/hosts", "r");
  if (!fp) return false;
  char line[1024];
  bool found = false;
  while (!found && fgets(line, sizeof line, fp)) {
    if (line[0] == '#') continue;
    unsigned a, b, c, d;
    int used = 0;
    if (sscanf(line, "%u.%u.%u.%u%n", &a, &b, &c, &d, &used) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
      continue;
    char* save = nullptr;
    for (char* w = strtok_r(line + used, " \t\r\n", &save); w; w = strtok_r(nullptr, " \t\r\n", &save)) {
      if (w[0] == '#') break;
      if (strcmp(w, host) == 0) {
        out->s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
        found = true;
        break;
      }
    }
  }
  fclose(fp);
  return found;
}

}  // namespace

void hs_trace_line(int line, const char* fmt, ...) {
  char where[64];
  snprintf(where, sizeof where, "%s:%d", kSourceName, line);
  fprintf(stderr, "%-20s ", where);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
}

extern "C" {

double hs_clock(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint32_t hs_bytebuf_insert(hs_bytebuf* b, uint32_t off, const void* data, uint32_t n) {
  if (!b || b->len > b->size || off > b->len) return 0;
  if (n == 0) return 0;
  uint64_t need = static_cast<uint64_t>(b->len) + n;
  if (need > 0xFFFFFFFFu) return 0;
  if (need > b->size) {
    uint64_t grow = need + need / 2;
    if (grow > 0xFFFFFFFFu) grow = 0xFFFFFFFFu;
    char* p = static_cast<char*>(realloc(b->buf, static_cast<size_t>(grow)));
    if (!p) return 0;
    b->buf = p;
    b->size = static_cast<uint32_t>(grow);
  }
  if (off < b->len) memmove(b->buf + off + n, b->buf + off, b->len - off);
  if (data)
    memcpy(b->buf + off, data, n);
  else
    memset(b->buf + off, 0, n);
  b->len += n;
  return n;
}

uint32_t hs_bytebuf_append(hs_bytebuf* b, const void* data, uint32_t n) {
  return b ? hs_bytebuf_insert(b, b->len, data, n) : 0;
}

void hs_bytebuf_remove(hs_bytebuf* b, uint32_t n) {
  if (!b || n > b->len) return;
  if (n < b->len) memmove(b->buf, b->buf + n, b->len - n);
  b->len -= n;
}

void hs_bytebuf_resize(hs_bytebuf* b, uint32_t n) {
  if (!b) return;
  if (n > b->size || (n < b->size && n >= b->len)) {
    if (n == 0) {
      free(b->buf);
      b->buf = nullptr;
      b->size = 0;
      return;
    }
    char* p = static_cast<char*>(realloc(b->buf, n));
    if (!p) return;
    b->buf = p;
    b->size = n;
  }
}

void hs_bytebuf_free(hs_bytebuf* b) {
  if (!b) return;
  free(b->buf);
  b->buf = nullptr;
  b->len = b->size = 0;
}

void hs_manager_init(hs_manager* m) {
  memset(m, 0, sizeof *m);
  m->ctl[0] = m->ctl[1] = -1;
  m->loop = hs_loop_new();
  hs_tls_seed_once();
  // A loopback pair can only fail when descriptors run out; a few tries, then serve without it.
  for (int i = 0; i < 10 && !hs_make_socket_pair(m->ctl, SOCK_DGRAM); i++) usleep(1000);
  if (m->ctl[0] != -1) {
    setNonBlocking(m->ctl[0]);
    setNonBlocking(m->ctl[1]);
  }
}

void hs_manager_free(hs_manager* m) {
  if (!m) return;
  hs_manager_poll(m, 0);
  if (m->loop && m->loop->ctl_watched >= 0)
    epoll_ctl(m->loop->epfd, EPOLL_CTL_DEL, m->loop->ctl_watched, nullptr);
  closeSocket(m->ctl[0]);
  closeSocket(m->ctl[1]);
  while (m->conns) hs_conn_close(m->conns);
  hs_loop_free(m->loop);
  m->loop = nullptr;
}

}  // extern "C"

namespace {

void watchControl(hs_manager* m, hs_loop* loop) {
  if (loop->ctl_watched == m->ctl[1] || loop->epfd < 0) return;
  if (loop->ctl_watched >= 0) epoll_ctl(loop->epfd, EPOLL_CTL_DEL, loop->ctl_watched, nullptr);
  loop->ctl_watched = -1;
  struct epoll_event e {};
  e.events = EPOLLIN;
  e.data.ptr = loop;  // told apart from connections by its address
  if (m->ctl[1] >= 0 && epoll_ctl(loop->epfd, EPOLL_CTL_ADD, m->ctl[1], &e) == 0)
    loop->ctl_watched = m->ctl[1];
}

// Milliseconds the wait may last: no longer than the caller allows, nor past a due timer or the end of
// a listener's pause, and not at all when work is already known.
int waitTime(hs_loop* loop, int milli, double now) {
  if (!loop->due.empty()) return 0;
  double wait = milli < 0 ? 0 : milli;
  size_t keep = 0;
  for (hs_conn* nc : loop->timed) {
    if (!nc) continue;
    if (nc->timer <= 0) {
      nc->loop_marks &= ~kMarkTimed;
      continue;
    }
    loop->timed[keep++] = nc;
    wait = std::min(wait, std::max(0.0, (nc->timer - now) * 1000));
  }
  loop->timed.resize(keep);
  if (loop->listen_pause_until > 0)
    wait = std::min(wait, std::max(0.0, (loop->listen_pause_until - now) * 1000));
  return static_cast<int>(wait + 0.999);
}

int readiness(const hs_conn* nc, uint32_t revents) {
  int bits = 0;
  if (revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if (nc->watched_events & EPOLLIN) bits |= kReadable;
    if (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) bits |= kPeerClosed;
  }
  if (revents & EPOLLOUT) bits |= kWritable;
  if (revents & (EPOLLERR | EPOLLPRI)) bits |= kException;
  return bits;
}

// Brings the manager's wait set up to date for a wait that begins now.
hs_loop* prepareWait(hs_manager* m, double now) {
  if (!m->loop) m->loop = hs_loop_new();  // a manager set up by hand
  hs_loop* loop = m->loop;
  if (loop->epfd < 0) loop->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (loop->listen_pause_until > 0 && now >= loop->listen_pause_until) {
    loop->listen_pause_until = 0;
    for (hs_conn* nc = m->conns; nc; nc = nc->next)
      if (nc->flags & HS_F_LISTENER) hs_loop_review(nc);
  }
  watchControl(m, loop);
  hs_loop_apply(m, false);
  return loop;
}

}  // namespace

extern "C" {

int64_t hs_manager_poll_group(hs_manager** mgrs, int count, int milli) {
  if (count <= 0) return static_cast<int64_t>(hs_clock());
  if (count == 1) return hs_manager_poll(mgrs[0], milli);
  double now = hs_clock();
  std::vector<struct pollfd> fds(static_cast<size_t>(count));
  std::vector<int> waits(static_cast<size_t>(count));
  int wait = milli < 0 ? 0 : milli;
  for (int i = 0; i < count; i++) {
    hs_loop* loop = prepareWait(mgrs[i], now);
    waits[static_cast<size_t>(i)] = waitTime(loop, milli, now);
    wait = std::min(wait, waits[static_cast<size_t>(i)]);
    fds[static_cast<size_t>(i)] = {loop->epfd, POLLIN, 0};
  }
  // An epoll set is readable while it has events to report.
  if (poll(fds.data(), fds.size(), wait) < 0) std::fill(fds.begin(), fds.end(), pollfd{-1, 0, 0});
  double waited = (hs_clock() - now) * 1000;
  int64_t result = static_cast<int64_t>(now);
  // Only a manager with something to do, or whose own wait has run out, takes a pass: a quiet pass
  // visits every connection, and the others' traffic must not multiply those.
  for (int i = 0; i < count; i++)
    if (fds[static_cast<size_t>(i)].revents || waited >= waits[static_cast<size_t>(i)])
      result = hs_manager_poll(mgrs[i], 0);
  return result;
}

int64_t hs_manager_poll(hs_manager* m, int milli) {
  double now = hs_clock();
  hs_loop* loop = prepareWait(m, now);
  int wait = waitTime(loop, milli, now);
  struct epoll_event events[kMaxEvents];
  int nready = loop->epfd >= 0 ? epoll_wait(loop->epfd, events, kMaxEvents, wait) : poll(nullptr, 0, wait);
  if (nready < 0) nready = 0;
  HS_TRACE("epoll @ %ld num_ev=%d", static_cast<long>(now), nready);
  now = hs_clock();

  // The connections of this pass: those the wait reported, those a review found work for, and those
  // without a socket, which the wait cannot report.
  std::vector<hs_pass_entry> pass;
  pass.reserve(static_cast<size_t>(nready) + loop->due.size() + loop->unwatched.size());
  loop->pass = &pass;
  auto add = [&pass](hs_conn* nc, int bits) {
    size_t slot = static_cast<size_t>(nc->poll_slot);
    if (nc->poll_slot >= 0 && slot < pass.size() && pass[slot].nc == nc) {
      pass[slot].bits |= bits;
    } else {
      nc->poll_slot = static_cast<int>(pass.size());
      pass.push_back({nc, bits});
    }
  };
  bool control = false;
  for (int i = 0; i < nready; i++) {
    if (events[i].data.ptr == loop) {
      control = true;
      continue;
    }
    hs_conn* nc = static_cast<hs_conn*>(events[i].data.ptr);
    int bits = readiness(nc, events[i].events);
    // Hung up or failed while it could not read: nothing more will come of it.
    if ((events[i].events & (EPOLLHUP | EPOLLERR)) && !(bits & kReadable)) nc->flags |= HS_F_CLOSE_NOW;
    add(nc, bits);
  }
  for (const hs_pass_entry& e : loop->due)
    if (e.nc) add(e.nc, e.bits);
  loop->due.clear();
  bool io = !pass.empty();
  for (hs_conn* nc : loop->unwatched)
    if (nc->sock < 0) add(nc, 0);
  if (control) controlRead(m);

  // A quiet pass, a control datagram and the sweep interval visit every connection: that is where idle
  // connections get their poll event (pings, time-outs, the program's own use of it).
  bool sweep = !io || control || now - loop->last_sweep >= kSweepInterval;
  auto visit = [now](hs_conn* nc, int bits) {
    HS_TRACE("%p fd=%d fd_flags=%d nc_flags=%lu rmbl=%d smbl=%d", static_cast<void*>(nc), nc->sock, bits,
             static_cast<unsigned long>(nc->flags), static_cast<int>(nc->recv_buf.len),
             static_cast<int>(nc->send_buf.len));
    if (!(nc->flags & HS_F_CLOSE_NOW)) handleIo(nc, bits, now);
    hs_loop_review(nc);
  };
  if (sweep) {
    loop->last_sweep = now;
    hs_conn* tmp;
    for (hs_conn* nc = m->conns; nc; nc = tmp) {
      tmp = nc->next;
      size_t slot = static_cast<size_t>(nc->poll_slot);
      visit(nc, nc->poll_slot >= 0 && slot < pass.size() && pass[slot].nc == nc ? pass[slot].bits : 0);
    }
  } else {
    for (size_t i = 0; i < pass.size(); i++)
      if (pass[i].nc) visit(pass[i].nc, pass[i].bits);
    for (size_t i = 0; i < loop->timed.size(); i++) {
      hs_conn* nc = loop->timed[i];
      if (nc && nc->poll_slot < 0 && nc->timer > 0 && nc->timer <= now && !(nc->flags & HS_F_CLOSE_NOW)) {
        fireTimer(nc, now);
        hs_loop_review(nc);
      }
    }
  }
  for (const hs_pass_entry& e : pass)
    if (e.nc) e.nc->poll_slot = -1;
  loop->pass = nullptr;

  // Whatever a handler touched is under review; a close raises events that may add more.
  for (size_t i = 0; i < loop->review.size(); i++) {
    hs_conn* nc = loop->review[i];
    if (nc && nc->mgr == m &&
        ((nc->flags & HS_F_CLOSE_NOW) || ((nc->flags & HS_F_CLOSE_AFTER_SEND) && nc->send_buf.len == 0)))
      hs_conn_close(nc);
  }
  hs_loop_apply(m, true);
  return static_cast<int64_t>(now);
}

hs_conn* hs_new_conn(hs_manager* mgr, hs_handler_fn handler, void* user_data, uint32_t flags,
                     const char** error_text) {
  hs_conn* nc = static_cast<hs_conn*>(calloc(1, sizeof(hs_conn)));
  if (!nc) {
    if (error_text) *error_text = "failed create connection";
    return nullptr;
  }
  nc->mgr = mgr;
  nc->sock = -1;
  nc->recv_limit = HS_DEFAULT_RECV_LIMIT;
  nc->last_io_time = nowSeconds();
  nc->handler = handler;
  nc->user_data = user_data;
  nc->flags = flags & HS_NEW_CONN_FLAG_MASK;
  nc->poll_slot = -1;
  nc->watched_sock = -1;
  return nc;
}

void hs_link_conn(hs_manager* mgr, hs_conn* nc) {
  if (!mgr || !nc) return;
  if (mgr->conns == nc) return;  // already first here
  // A connection that a polled manager keeps lists of leaves them; one from a scratch manager has none,
  // and its manager is not looked at.
  if (nc->mgr != mgr) hs_loop_forget(nc);
  // Only the neighbours are told: the manager it came from (a scratch manager that another thread
  // created and may have left) is never touched.
  if (nc->prev) nc->prev->next = nc->next;
  if (nc->next) nc->next->prev = nc->prev;
  nc->mgr = mgr;
  nc->prev = nullptr;
  nc->next = mgr->conns;
  if (mgr->conns) mgr->conns->prev = nc;
  mgr->conns = nc;
  hs_loop_review(nc);
}

void hs_conn_attach_socket(hs_conn* nc, int sock) {
  setNonBlocking(sock);
  setNoInherit(sock);
  nc->sock = sock;
  hs_loop_review(nc);
}

void hs_attach_socket(int sock, hs_conn* nc) { hs_conn_attach_socket(nc, sock); }

int hs_make_socket_pair(int sp[2], int type) {
  sp[0] = sp[1] = -1;
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  struct sockaddr* sap = reinterpret_cast<struct sockaddr*>(&sa);
  if (type == SOCK_DGRAM) {
    struct sockaddr_in sb = sa;
    socklen_t sbl = sizeof sb;
    sp[0] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sp[1] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sp[0] >= 0 && sp[1] >= 0 && bind(sp[0], sap, sl) == 0 && getsockname(sp[0], sap, &sl) == 0 &&
        bind(sp[1], reinterpret_cast<struct sockaddr*>(&sb), sbl) == 0 &&
        getsockname(sp[1], reinterpret_cast<struct sockaddr*>(&sb), &sbl) == 0 &&
        connect(sp[0], reinterpret_cast<struct sockaddr*>(&sb), sbl) == 0 && connect(sp[1], sap, sl) == 0)
      return 1;
  } else if (type == SOCK_STREAM) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ls >= 0 && bind(ls, sap, sl) == 0 && listen(ls, 1) == 0 && getsockname(ls, sap, &sl) == 0;
    if (ok) {
      sp[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok = sp[0] >= 0 && connect(sp[0], sap, sl) == 0;
    }
    if (ok) {
      sp[1] = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      ok = sp[1] >= 0;
    }
    if (ls >= 0) close(ls);
    if (ok) return 1;
  }
  closeSocket(sp[0]);
  closeSocket(sp[1]);
  return 0;
}

void hs_relay_bytes(hs_conn* to, hs_conn* from) {
  if (!to || !from || from->recv_buf.len == 0) return;
  hs_queue_bytes(to, from->recv_buf.buf, from->recv_buf.len);
  hs_bytebuf_remove(&from->recv_buf, from->recv_buf.len);
}

hs_conn* hs_accept_conn(hs_conn* ls, const struct sockaddr* peer) {
  hs_conn* c = hs_new_conn(ls->mgr, ls->handler, ls->user_data, 0, nullptr);
  if (!c) return nullptr;
  c->proto_handler = ls->proto_handler;
  c->proto_data = ls->proto_data;
  c->recv_limit = ls->recv_limit;
  c->listener = ls;
  if (peer && peer->sa_family == AF_INET6)
    memcpy(&c->peer6, peer, sizeof c->peer6);
  else if (peer)
    memcpy(&c->peer, peer, sizeof c->peer);
  hs_link_conn(ls->mgr, c);
  if (!ls->tls_ctx) hs_dispatch_event(nullptr, c, HS_EVT_ACCEPT, &c->peer);
  return c;
}

hs_conn* hs_open_listener(const char* addr, hs_manager* mgr) {
  return hs_open_listener_opt(addr, mgr, nullptr, 0, nullptr);
}

hs_conn* hs_open_listener_opt(const char* addr, hs_manager* mgr, void* user_data, uint32_t flags,
                              const char** error_text) {
  struct sockaddr_in sa;
  struct sockaddr_in6 sa6;
  int proto = SOCK_STREAM;
  const bool six = addr && parseAddr6(addr, &sa6) > 0;
  if (!addr || !mgr || (!six && hs_addr_parse(addr, &sa, &proto) <= 0)) {
    if (error_text) *error_text = "cannot parse address";
    errno = EINVAL;
    return nullptr;
  }
  hs_conn* nc = hs_new_conn(mgr, hs_request_handler, user_data, flags, error_text);
  if (!nc) return nullptr;
  nc->flags |= HS_F_LISTENER;
  if (proto == SOCK_DGRAM) nc->flags |= HS_F_UDP;
  if (six)
    nc->peer6 = sa6;
  else
    nc->peer = sa;
  int sock = listenSocket(nc, proto);
  if (sock < 0) {
    // A listener that can never accept is no listener: the program must learn of it (errno says why).
    int e = errno;
    if (error_text) *error_text = "cannot listen on address";
    hs_conn_free(nc);
    errno = e;
    return nullptr;
  }
  hs_conn_attach_socket(nc, sock);
  hs_link_conn(mgr, nc);
  if (proto == SOCK_STREAM && mgr->loop && mgr->loop->spare_fd < 0) mgr->loop->spare_fd = openSpare();
  return nc;
}

void hs_queue_bytes(hs_conn* nc, const void* data, size_t len) {
  nc->last_io_time = nowSeconds();
  if (len == 0) return;
  if (len > hs_send_hard_limit || nc->send_buf.len > hs_send_hard_limit - len) {
    HS_TRACE("%p send queue over its limit", static_cast<void*>(nc));
    nc->flags |= HS_F_CLOSE_NOW;
    return;
  }
  if (len > 0xFFFFFFFFu || hs_bytebuf_append(&nc->send_buf, data, static_cast<uint32_t>(len)) != len) {
    HS_TRACE("OOM");
    nc->flags |= HS_F_CLOSE_NOW;  // a reply with a hole in it is worse than none
    return;
  }
  hs_loop_review(nc);
  dumpTraffic(nc, data, static_cast<int>(len), HS_EVT_SEND);
}

int hs_send_printf(hs_conn* nc, const char* fmt, ...) {
  char local[100];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  if (len < 0) return -1;
  char* text = local;
  if (static_cast<size_t>(len) >= sizeof local) {
    text = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (!text) return -1;
    va_start(ap, fmt);
    vsnprintf(text, static_cast<size_t>(len) + 1, fmt, ap);
    va_end(ap);
  }
  if (len > 0) hs_queue_bytes(nc, text, static_cast<size_t>(len));
  if (text != local) free(text);
  return len;
}

void hs_dispatch_event(hs_handler_fn handler, hs_conn* nc, int ev, void* ev_data) {
  if (!handler) handler = nc->proto_handler ? nc->proto_handler : nc->handler;
  if (nc->mgr && nc->mgr->hexdump_file && ev != HS_EVT_POLL && ev != HS_EVT_SEND) {
    if (ev == HS_EVT_RECV)
      dumpTraffic(nc, nc->recv_buf.buf, ev_data ? *static_cast<int*>(ev_data) : 0, ev);
    else
      dumpTraffic(nc, nullptr, 0, ev);
  }
  if (!handler) return;
  bool program = handler == nc->handler;
  uint32_t before = nc->flags;
  handler(nc, ev, ev_data);
  if (program) nc->flags = (before & ~HS_HANDLER_FLAG_MASK) | (nc->flags & HS_HANDLER_FLAG_MASK);
  hs_loop_review(nc);  // a handler may have changed what the connection waits for
}

void hs_conn_close(hs_conn* nc) {
  hs_dispatch_event(nullptr, nc, HS_EVT_CLOSE, nullptr);
  unlinkConn(nc);
  hs_conn_free(nc);
}

void hs_conn_free(hs_conn* nc) {
  if (!nc) return;
  hs_loop_forget(nc);
  if (!((nc->flags & HS_F_UDP) && nc->listener)) closeSocket(nc->sock);
  if (nc->tls_session) hs_tls_session_free(nc->tls_session);
  if (nc->tls_ctx) hs_tls_ctx_release(nc->tls_ctx);
  hs_bytebuf_free(&nc->recv_buf);
  hs_bytebuf_free(&nc->send_buf);
  memset(nc, 0, sizeof *nc);
  free(nc);
}

int hs_addr_parse(const char* str, struct sockaddr_in* sa, int* proto) {
  if (!str || !sa) return -1;
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_ANY);
  int type = SOCK_STREAM;
  int skipped = 0;
  if (strncmp(str, "udp://", 6) == 0) {
    type = SOCK_DGRAM;
    skipped = 6;
  } else if (strncmp(str, "tcp://", 6) == 0) {
    skipped = 6;
  }
  str += skipped;
  unsigned a, b, c, d, port = 0;
  int len = 0;
  char host[200];
  if (sscanf(str, "%u.%u.%u.%u:%u%n", &a, &b, &c, &d, &port, &len) == 5) {
    if (a > 255 || b > 255 || c > 255 || d > 255) return -1;
    sa->sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
  } else if (strlen(str) < sizeof host && sscanf(str, "%199[^ :]:%u%n", host, &port, &len) == 2) {
    if (!hostsLookup(host, &sa->sin_addr)) return -1;
  } else if (sscanf(str, ":%u%n", &port, &len) == 1 || sscanf(str, "%u%n", &port, &len) == 1) {
  } else {
    return -1;
  }
  if (port >= 65535 || len <= 0) return -1;
  char next = str[len];
  if (next != '\0' && next != ',' && next != ' ' && next != '\t' && next != '\r' && next != '\n') return -1;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  if (proto) *proto = type;
  return len + skipped;
}

}  // extern "C"
