// One trivial handler ("ok" to every request) served on 127.0.0.1 by our server or by libmicrohttpd,
// each on one thread, for the side-by-side benchmark.
//   trivial_server ours|mhd
// Prints "port N" once listening; ends on SIGTERM.
#include "tq_httpd.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

extern "C" void hs_request_handler(hs_conn* nc, int ev, void*) {
  if (ev == HS_EVT_HTTP_REQUEST) hs_send_printf(nc, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

namespace {

std::atomic<bool> stopping{false};
void onSignal(int) { stopping = true; }

int serveOurs() {
  hs_manager mgr;
  hs_manager_init(&mgr);
  hs_conn* ls = hs_open_listener("127.0.0.1:0", &mgr);
  if (!ls) return 1;
  ls->proto_handler = hs_http_protocol_handler;
  printf("port %u\n", ntohs(ls->peer.sin_port));
  fflush(stdout);
  while (!stopping) hs_manager_poll(&mgr, 500);
  hs_manager_free(&mgr);
  return 0;
}

struct MHD_Response* okResponse;

MHD_Result answer(void*, struct MHD_Connection* c, const char*, const char*, const char*, const char*,
                  size_t* uploadSize, void** state) {
  // The first call has the head; a body, if any, comes in later calls and is ignored. A reply queued
  // before the request is wholly read would close the connection.
  if (*state == nullptr) {
    *state = c;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  return MHD_queue_response(c, MHD_HTTP_OK, okResponse);
}

int serveMhd() {
  okResponse = MHD_create_response_from_buffer(2, const_cast<char*>("ok"), MHD_RESPMEM_PERSISTENT);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One internal thread waiting in epoll: the same shape as our single poll loop.
  struct MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_SUPPRESS_DATE_NO_CLOCK, 0, nullptr, nullptr,
      answer, nullptr, MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_CONNECTION_LIMIT, 8192u,
      MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_END);
  if (!d) return 1;
  const union MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  printf("port %u\n", info ? info->port : 0);
  fflush(stdout);
  while (!stopping) pause();
  MHD_stop_daemon(d);
  MHD_destroy_response(okResponse);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  if (argc == 2 && strcmp(argv[1], "ours") == 0) return serveOurs();
  if (argc == 2 && strcmp(argv[1], "mhd") == 0) return serveMhd();
  const bool help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
  fprintf(help ? stdout : stderr,
          "usage: trivial_server ours|mhd\n"
          "Serves one fixed reply on a free port of 127.0.0.1 with our server or with libmicrohttpd, says\n"
          "\"port <n>\" and runs until SIGTERM: the peer of bench_webserver_compare.\n");
  return help ? 0 : 2;
}
