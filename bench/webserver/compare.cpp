// Our server against libmicrohttpd with the same trivial handler, measured in one run, the two sides
// interleaved: requests per second (wrk) at 1, 8 and 64 connections, and one active client's median
// latency while 0, 64 and 512 idle keep-alive connections are held open.
//   bench_webserver_compare [seconds per wrk run, default 5] [requests per latency round, default 5000]
//                           [runs of each measurement per side, default 3]
// trivial_server is looked for beside this program. Beside the rates it prints the server's CPU time per
// request (user and system), which other load on the machine disturbs far less than the rates.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// Runs two servers through the same load and prints comparison tables for throughput and latency.
// Each measurement starts a fresh child process, learns its port from the child's standard output,
// loads it and stops it before the other side's turn, so the two servers never compete for the
// machine. Throughput comes from wrk's printed report and CPU time from /proc; latency is timed
// here over a blocking socket. Per-side arrays are indexed like kSides, 0 for "ours" and 1 for
// "mhd", and main sums or pools them over the rounds.
const char* const kSides[2] = {"ours", "mhd"};
const char kRequest[] = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A started child. Port 0 marks a failed start, and pid may still be set then, so stop() can reap
// the child.
struct Server {
  pid_t pid = -1;
  unsigned port = 0;
};

// Blocks until the child prints its "port N" line or its end of the pipe closes.
Server start(const std::string& exe, const char* side) {
  Server s;
  int out[2];
  if (pipe(out) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(exe.c_str(), exe.c_str(), side, static_cast<char*>(nullptr));
    // _exit, not exit: the forked copy of stdio may hold table rows not yet flushed, which exit
    // would print a second time.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or a child that dies before printing would
  // leave fscanf waiting forever instead of seeing end of file.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  if (!f || fscanf(f, "port %u", &s.port) != 1) s.port = 0;
  if (f) fclose(f);
  return s;
}

void stop(Server& s) {
  // Guards more than a repeated call: kill with pid -1 would signal every process this user may
  // signal.
  if (s.pid <= 0) return;
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

int connectTo(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its whole reply (head, then Content-Length bytes); false on any failure.
bool exchange(int fd) {
  // The size less one leaves out the string's terminating NUL.
  if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1))
    return false;
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
    const char* end = static_cast<const char*>(memmem(buf, have, "\r\n\r\n", 4));
    if (!end) {
      // A head that fills the buffer without ending counts as failure. A reply whose head and body
      // exceed 4096 bytes fails too, as recv is then given no room and returns 0.
      if (have == sizeof buf) return false;
      continue;
    }
    size_t head = static_cast<size_t>(end - buf) + 4;
    const char* cl = static_cast<const char*>(memmem(buf, head, "Content-Length:", 15));
    // buf has no terminating NUL, but strtoul stops at the line's CR, since the head is known to
    // be complete. For "HTTP/1.1 200 OK", "Content-Length: 2" and "ok", head is 38 and body 2, so
    // 40 bytes end the exchange.
    size_t body = cl ? strtoul(cl + 15, nullptr, 10) : 0;
    if (have >= head + body) return true;
  }
}

// The process's user and system CPU time so far, in microseconds.
double cpuMicros(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');  // the command name may hold spaces
  unsigned long utime = 0, stime = 0;
  // p + 2 skips ") " to the state field. The eleven starred conversions pass over fields 3 to 13
  // and are not counted in the result, so 2 means that utime and stime, fields 14 and 15, were
  // both read.
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  // Both are in clock ticks: at 100 ticks a second, 150 ticks give 1,500,000 microseconds.
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct WrkResult {
  double rate = 0;
  double requests = 0;
};

WrkResult wrkRun(unsigned port, int conns, int seconds) {
  // wrk refuses more threads than connections, so 1 connection gets 1 thread, and 8 or 64 get 4.
  int threads = conns < 4 ? conns : 4;
  std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + "/bench";
  // Stays all zero if wrk cannot be run or prints neither line; main checks for zero before
  // dividing.
  WrkResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    sscanf(line, "Requests/sec: %lf", &r.rate);
    sscanf(line, " %lf requests in", &r.requests);
  }
  pclose(p);
  return r;
}

// Latencies in microseconds of `requests` sequential exchanges while `idle` served connections stay open.
bool latencies(unsigned port, int idle, int requests, std::vector<double>* out) {
  std::vector<int> held;
  bool ok = true;
  for (int i = 0; i < idle && ok; i++) {
    int fd = connectTo(port);
    // A whole exchange proves that the server has accepted the connection and served it, not
    // merely that the kernel has queued it.
    ok = fd >= 0 && exchange(fd);
    // Kept even when the exchange failed, so that the common clean-up closes it.
    if (fd >= 0) held.push_back(fd);
  }
  int fd = ok ? connectTo(port) : -1;
  ok = ok && fd >= 0;
  for (int i = 0; i < 200 && ok; i++) ok = exchange(fd);  // warm-up
  for (int i = 0; i < requests && ok; i++) {
    auto t0 = std::chrono::steady_clock::now();
    ok = exchange(fd);
    auto t1 = std::chrono::steady_clock::now();
    out->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (fd >= 0) close(fd);
  for (int h : held) close(h);
  return ok;
}

// Takes v by value because nth_element reorders it. The index is rounded down: for 15000 samples,
// p = 0.5 gives 7499 and p = 0.99 gives 14849.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(
        "usage: bench_webserver_compare [seconds per wrk run] [requests per latency round] [runs]\n"
        "Our server against libmicrohttpd with one trivial handler (trivial_server beside it), interleaved:\n"
        "requests per second with wrk at 1, 8 and 64 connections, and the median latency of one client\n"
        "beside 0, 64 and 512 idle connections. Defaults: 5 s, 5000 requests, 3 runs.\n");
    return 0;
  }
  int seconds = argc > 1 ? atoi(argv[1]) : 5;
  int requests = argc > 2 ? atoi(argv[2]) : 5000;
  int rounds = argc > 3 ? atoi(argv[3]) : 3;  // each side runs each measurement this often, alternating
  std::string self = argv[0];
  // With no slash in argv[0], find_last_of gives npos and adding 1 wraps to 0, so the name stays
  // bare; execl does not search PATH and looks in the current directory.
  std::string exe = self.substr(0, self.find_last_of('/') + 1) + "trivial_server";
  // atoi gives 0 for text that is not a number, so such arguments end here too.
  if (seconds <= 0 || requests <= 0 || rounds <= 0) {
    fprintf(stderr,
            "usage: bench_webserver_compare [seconds per wrk run] [requests per latency round] [runs]\n");
    return 2;
  }

  printf("requests per second, trivial handler on 127.0.0.1 (wrk, %d s x %d runs each)\n", seconds, rounds);
  printf("%6s %12s %12s %10s %14s %14s\n", "conns", "ours", "mhd", "ours/mhd", "ours cpu/req", "mhd cpu/req");
  for (int conns : {1, 8, 64}) {
    double rate[2] = {0, 0}, cpu[2] = {0, 0}, done[2] = {0, 0};
    for (int r = 0; r < rounds; r++) {
      for (int k = 0; k < 2; k++) {
        // Swaps which side goes first each round: ours, mhd, then mhd, ours, so that drift in the
        // machine's load does not always fall on the same side.
        int side = (r + k) % 2;
        Server s = start(exe, kSides[side]);
        if (s.port == 0) {
          fprintf(stderr, "cannot start %s %s\n", exe.c_str(), kSides[side]);
          return 1;
        }
        // Read once the server is listening, so its start-up cost is left out. The second reading
        // must come before stop(), while the process still has its /proc entry.
        double before = cpuMicros(s.pid);
        WrkResult w = wrkRun(s.port, conns, seconds);
        cpu[side] += cpuMicros(s.pid) - before;
        rate[side] += w.rate;
        done[side] += w.requests;
        stop(s);
      }
    }
    // Rates are averaged over the rounds, while CPU per request divides total time by total
    // requests, so a round that served more weighs more.
    printf("%6d %12.0f %12.0f %10.2f %12.2fus %12.2fus\n", conns, rate[0] / rounds, rate[1] / rounds,
           rate[1] > 0 ? rate[0] / rate[1] : 0, done[0] > 0 ? cpu[0] / done[0] : 0,
           done[1] > 0 ? cpu[1] / done[1] : 0);
  }

  printf("\nactive client latency with idle keep-alive connections held open (%d requests x %d runs each)\n",
         requests, rounds);
  printf("%6s %10s %10s %10s %10s %10s\n", "idle", "ours p50", "mhd p50", "ours/mhd", "ours p99", "mhd p99");
  double oursAtZero = 0, oursAt512 = 0;
  for (int idle : {0, 64, 512}) {
    std::vector<double> lat[2];
    for (int r = 0; r < rounds; r++) {
      for (int k = 0; k < 2; k++) {
        int side = (r + k) % 2;
        Server s = start(exe, kSides[side]);
        // Samples of all rounds are pooled in lat[side], so the percentiles are taken over rounds
        // x requests values, not averaged per round.
        bool ok = s.port != 0 && latencies(s.port, idle, requests, &lat[side]);
        stop(s);
        if (!ok) {
          fprintf(stderr, "%s failed with %d idle connections\n", kSides[side], idle);
          return 1;
        }
      }
    }
    double p50[2] = {percentile(lat[0], 0.5), percentile(lat[1], 0.5)};
    printf("%6d %8.1fus %8.1fus %10.2f %8.1fus %8.1fus\n", idle, p50[0], p50[1], p50[0] / p50[1],
           percentile(lat[0], 0.99), percentile(lat[1], 0.99));
    if (idle == 0) oursAtZero = p50[0];
    if (idle == 512) oursAt512 = p50[0];
  }
  // A ratio near 1 means that idle connections add little to the active client's latency.
  printf("\nours: p50 with 512 idle / p50 with none = %.2f\n", oursAtZero > 0 ? oursAt512 / oursAtZero : 0);
  return 0;
}
