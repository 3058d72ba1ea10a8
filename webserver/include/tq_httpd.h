/* Embedded HTTP/HTTPS server: one event manager per thread, plain C records and callbacks. */
#ifndef TQ_HTTPD_H
#define TQ_HTTPD_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hs_bytebuf {
  char* buf;     /* heap storage, may be NULL when empty */
  uint32_t len;  /* bytes in use */
  uint32_t size; /* capacity; len never exceeds it */
} hs_bytebuf;

typedef struct hs_conn hs_conn;
typedef struct hs_manager hs_manager;
typedef void (*hs_handler_fn)(hs_conn* nc, int ev, void* ev_data);
/* Asked with each stream connection a listener accepts, before anything is read from it or a TLS
   handshake begins: 0 closes the connection at once. */
typedef int (*hs_accept_check_fn)(hs_conn* listener, int sock, const struct sockaddr* peer);

struct hs_loop; /* the poll loop's own state */

struct hs_manager {
  hs_conn* conns;     /* most recently linked first */
  char* hexdump_file; /* traffic dump target: "-" stdout, "--" stderr, else a file; NULL = none */
  int ctl[2];         /* connected pair of loopback datagram sockets, -1 when closed */
  void* user_data;
  struct hs_loop* loop; /* made by hs_manager_init, freed by hs_manager_free; NULL in a scratch manager */
  hs_accept_check_fn accept_check; /* NULL: every connection is taken */
};

struct hs_conn {
  hs_conn *next, *prev;
  hs_conn* listener; /* the listener that accepted this connection; NULL for listeners */
  hs_manager* mgr;
  int sock; /* -1 when none */
  int pending_err;
  /* Accepted: the peer; listener: the bound local address. peer6 when its family is AF_INET6. */
  union {
    struct sockaddr_in peer;
    struct sockaddr_in6 peer6;
  };
  uint32_t recv_limit;
  hs_bytebuf recv_buf, send_buf;
  void* tls_session;    /* accepted TLS connections */
  void* tls_ctx;        /* TLS listeners */
  int64_t last_io_time; /* whole seconds of hs_clock */
  double timer;         /* hs_clock time of the next HS_EVT_TIMER; 0 = none */
  hs_handler_fn proto_handler;
  void* proto_data; /* owned by the protocol handler, freed at HS_EVT_CLOSE */
  hs_handler_fn handler;
  void* user_data;
  void* priv_1; /* program words, never touched by the server */
  void* priv_2;
  uint32_t flags;
  int poll_slot; /* index in the current poll pass, -1 when not watched */
  /* The poll loop's bookkeeping; programs leave it alone. */
  uint32_t loop_marks;
  int watched_sock; /* the socket as the manager's wait set knows it */
  uint32_t watched_events;
  double rx_start;   /* hs_clock when the incomplete message now held began to arrive; 0 = none */
  uint32_t rx_bytes; /* bytes of it received so far */
};

/* Connection flags. */
#define HS_F_LISTENER 0x1u
#define HS_F_UDP 0x2u
#define HS_F_SERVED 0x4u /* a request was completed: idle and holding nothing, it is kept open */
#define HS_F_CONNECT_PENDING 0x8u
#define HS_F_TLS_READY 0x10u
#define HS_F_TLS_NEED_READ 0x20u
#define HS_F_TLS_NEED_WRITE 0x40u
#define HS_F_WS_MODE 0x80u
#define HS_F_CLOSE_AFTER_SEND 0x400u
#define HS_F_CLOSE_NOW 0x800u
#define HS_F_WS_RAW_FRAMES 0x1000u
#define HS_F_CHUNK_DROP 0x2000u
#define HS_F_USER_1 0x100000u
#define HS_F_USER_2 0x200000u
#define HS_F_USER_3 0x400000u
#define HS_F_USER_4 0x800000u
#define HS_F_USER_5 0x1000000u
#define HS_F_USER_6 0x2000000u

#define HS_HANDLER_FLAG_MASK 0x3F03C80u  /* bits a program's event handler may change */
#define HS_NEW_CONN_FLAG_MASK 0x3F01000u /* bits a caller may pass at creation */

/* Events. */
#define HS_EVT_POLL 0    /* int64_t *now (whole seconds) */
#define HS_EVT_ACCEPT 1  /* struct sockaddr * (sockaddr_in or sockaddr_in6; TLS: the local address) */
#define HS_EVT_CONNECT 2 /* int *error */
#define HS_EVT_RECV 3    /* int *bytes added to recv_buf */
#define HS_EVT_SEND 4    /* int *write result */
#define HS_EVT_CLOSE 5
#define HS_EVT_TIMER 6          /* double *now */
#define HS_EVT_HTTP_REQUEST 100 /* hs_http_msg * */
#define HS_EVT_HTTP_REPLY 101
#define HS_EVT_HTTP_CHUNK 102
#define HS_EVT_WS_HANDSHAKE_REQUEST 111 /* hs_http_msg * */
#define HS_EVT_WS_HANDSHAKE_DONE 112    /* NULL */
#define HS_EVT_WS_FRAME 113             /* hs_ws_msg * */
#define HS_EVT_WS_CONTROL_FRAME 114     /* hs_ws_msg * */

#define HS_NO_LIMIT 0xFFFFFFFFu
#define HS_DEFAULT_RECV_LIMIT (16u * 1024u * 1024u) /* largest web-method input */
#define HS_MAX_HTTP_HEAD 8192
#define HS_MAX_HTTP_HEADERS 40
#define HS_IDLE_TIMEOUT 120   /* seconds before an unserved or incomplete connection is closed */
#define HS_RECV_GRACE 10      /* seconds an incomplete message may take before its rate is judged */
#define HS_MIN_RECV_RATE 1024 /* bytes per second an incomplete message must average after the grace */
#define HS_SEND_SOFT_LIMIT (1u << 20)  /* a connection is not read while more than this waits to be sent */
#define HS_SEND_HARD_LIMIT (64u << 20) /* a connection whose unsent bytes would pass this is closed */
#define HS_BIG_PARTIAL (1u << 20)      /* an incomplete message larger than this is a big one */
#define HS_MAX_BIG_PARTIALS 4          /* connections of one manager that may hold a big one */
#define HS_LISTEN_BACKLOG 1024

/* Seconds before an unserved connection, or one holding an incomplete message or unsent bytes, is
   closed; HS_IDLE_TIMEOUT unless a test shortens it. */
extern int hs_idle_timeout;
/* HS_RECV_GRACE, HS_MIN_RECV_RATE and HS_SEND_HARD_LIMIT unless a test changes them. */
extern int hs_recv_grace;
extern uint32_t hs_min_recv_rate;
extern uint32_t hs_send_hard_limit;
/* Above 3, every step writes a trace line to standard error. */
extern int hs_trace_level;

/* The request handler that hs_open_listener binds to every listener. Each program defines it;
   in a program that does not, listeners start without an event handler. */
void hs_request_handler(hs_conn* nc, int ev, void* ev_data);

void hs_manager_init(hs_manager* mgr);
void hs_manager_free(hs_manager* mgr);
int64_t hs_manager_poll(hs_manager* mgr, int milli);
/* Polls several managers of one thread as one: the wait (at most milli) ends as soon as any of them has
   work, and each manager with work, or whose own wait ran out, then takes its pass. */
int64_t hs_manager_poll_group(hs_manager** mgrs, int count, int milli);

hs_conn* hs_open_listener(const char* addr, hs_manager* mgr);
hs_conn* hs_open_listener_opt(const char* addr, hs_manager* mgr, void* user_data, uint32_t flags,
                              const char** error_text);
hs_conn* hs_new_conn(hs_manager* mgr, hs_handler_fn handler, void* user_data, uint32_t flags,
                     const char** error_text);
hs_conn* hs_accept_conn(hs_conn* listener, const struct sockaddr* peer); /* AF_INET or AF_INET6 */
/* Puts the connection first in mgr's list. Its former neighbours are relinked, but a manager whose
   list began with it still names it: move connections only out of a manager that is never polled
   or freed again (a scratch manager). */
void hs_link_conn(hs_manager* mgr, hs_conn* nc);
void hs_conn_attach_socket(hs_conn* nc, int sock);
void hs_attach_socket(int sock, hs_conn* nc);
/* Two connected local sockets over 127.0.0.1 (SOCK_STREAM or SOCK_DGRAM); 1, or 0 with both -1. */
int hs_make_socket_pair(int sp[2], int sock_type);
/* Moves the bytes of from's receive buffer to to's send buffer. */
void hs_relay_bytes(hs_conn* to, hs_conn* from);

void hs_queue_bytes(hs_conn* nc, const void* data, size_t len);
int hs_send_printf(hs_conn* nc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void hs_dispatch_event(hs_handler_fn handler, hs_conn* nc, int ev, void* ev_data);
void hs_conn_close(hs_conn* nc);
void hs_conn_free(hs_conn* nc);
double hs_clock(void);

/* Returns the characters used, or -1. proto receives SOCK_STREAM or SOCK_DGRAM. Listeners also take
   "[<IPv6 address>]:<port>" (TCP only, IPv6 alone on that socket). */
int hs_addr_parse(const char* str, struct sockaddr_in* sa, int* proto);

uint32_t hs_bytebuf_insert(hs_bytebuf* b, uint32_t off, const void* data, uint32_t n);
uint32_t hs_bytebuf_append(hs_bytebuf* b, const void* data, uint32_t n);
void hs_bytebuf_remove(hs_bytebuf* b, uint32_t n);
void hs_bytebuf_resize(hs_bytebuf* b, uint32_t n);
void hs_bytebuf_free(hs_bytebuf* b);

/* HTTP layer. */
typedef struct hs_strref {
  const char* p; /* points into the receive buffer; not terminated */
  uint32_t len;
} hs_strref;

typedef struct hs_http_msg {
  hs_strref message; /* head plus body; len all bits set when unknown */
  hs_strref method, uri, proto;
  int resp_code;
  hs_strref resp_status_msg;
  hs_strref query_string;
  hs_strref header_names[HS_MAX_HTTP_HEADERS];
  hs_strref header_values[HS_MAX_HTTP_HEADERS];
  hs_strref body; /* len all bits set when unknown */
} hs_http_msg;

/* The head's length; 0 while it is incomplete; -1 when it is invalid; HS_HEAD_TOO_LARGE when it holds
   more than HS_MAX_HTTP_HEADERS - 1 headers or more than HS_MAX_HTTP_HEAD bytes. */
#define HS_HEAD_TOO_LARGE (-2)
int hs_parse_request_head(hs_http_msg* hm, const char* buf, int len, int is_req);
hs_strref* hs_find_header(hs_http_msg* hm, const char* name);
int hs_strref_compare(const char* str, const hs_strref* ref);
int hs_strref_compare_nocase(const hs_strref* ref, const char* str);
void hs_http_protocol_handler(hs_conn* nc, int ev, void* ev_data);

/* TLS on listeners. NULL on success, else "SSL_CTX_new() failed", "Invalid ssl cert" or "SSL_new() failed".
 */
const char* hs_use_tls(hs_conn* nc, const char* cert, size_t cert_len, const char* key, size_t key_len);

/* WebSocket. */
typedef struct hs_ws_msg {
  unsigned char* data; /* unmasked payload inside the receive buffer */
  uint32_t size;
  unsigned char flags; /* first header byte: FIN 0x80, opcode in the low four bits */
} hs_ws_msg;

void hs_ws_protocol_handler(hs_conn* nc, int ev, void* ev_data);
/* Writes the 28-character accept value (and a terminating zero) for a handshake key into out. */
void hs_ws_accept_value(const char* key, size_t key_len, char out[29]);
void hs_ws_send_ping(hs_conn* nc);

#ifdef __cplusplus
}

/* The same comparisons with the arguments the other way round. */
inline int hs_strref_compare(const hs_strref* ref, const char* str) { return hs_strref_compare(str, ref); }
#endif

#endif
