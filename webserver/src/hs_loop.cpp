// The poll loop's wait set (epoll, level-triggered): a connection is added, changed or removed only when
// it was reviewed, and a pass looks only at the connections the wait reported.
#include "hs_loop.h"

#include "hs_internal.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

namespace {

// A socket is in the wait set only while this mark is on: a connection made zeroed by hand has socket 0
// in its record, which must not read as watched.
const uint32_t kMarkWatched = 16;

uint32_t interest(const hs_conn* nc, const hs_loop* loop) {
  if (nc->flags & HS_F_CLOSE_NOW) return 0;
  if (nc->flags & HS_F_LISTENER) return loop->listen_pause_until > 0 ? 0u : static_cast<uint32_t>(EPOLLIN);
  uint32_t ev = 0;
  // A peer's half-close is only asked about while reading, or it would be reported for ever.
  if (!(nc->flags & HS_F_TLS_NEED_WRITE) && hs_read_room(nc) > 0) ev |= EPOLLIN | EPOLLRDHUP;
  // A handshake that must write is resumed when the socket becomes writable.
  if (nc->send_buf.len > 0 || (nc->flags & HS_F_TLS_NEED_WRITE)) ev |= EPOLLOUT;
  return ev;
}

void unwatch(hs_loop* loop, hs_conn* nc) {
  if (!(nc->loop_marks & kMarkWatched)) return;
  epoll_ctl(loop->epfd, EPOLL_CTL_DEL, nc->watched_sock, nullptr);
  nc->loop_marks &= ~kMarkWatched;
  nc->watched_sock = -1;
  nc->watched_events = 0;
}

void setWatch(hs_loop* loop, hs_conn* nc, uint32_t ev) {
  struct epoll_event e {};
  e.events = ev;
  e.data.ptr = nc;
  if (!(nc->loop_marks & kMarkWatched) || nc->watched_sock != nc->sock) {
    unwatch(loop, nc);
    if (loop->epfd < 0) return;
    // A socket number handed on from a connection freed without its manager may still be in the set.
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, nc->sock, &e) != 0 &&
        (errno != EEXIST || epoll_ctl(loop->epfd, EPOLL_CTL_MOD, nc->sock, &e) != 0)) {
      HS_TRACE("%p cannot watch fd=%d", static_cast<void*>(nc), nc->sock);
      return;
    }
    nc->loop_marks |= kMarkWatched;
    nc->watched_sock = nc->sock;
    nc->watched_events = ev;
  } else if (nc->watched_events != ev) {
    if (epoll_ctl(loop->epfd, EPOLL_CTL_MOD, nc->sock, &e) == 0) nc->watched_events = ev;
  }
}

void watch(hs_loop* loop, hs_conn* nc) {
  bool udpPeer = (nc->flags & HS_F_UDP) && !(nc->flags & HS_F_LISTENER);
  if (nc->sock < 0 || udpPeer) {
    // UDP peers share their listener's socket; they are written when they have something to send.
    unwatch(loop, nc);
    if (!(nc->loop_marks & kMarkUnwatched)) {
      nc->loop_marks |= kMarkUnwatched;
      loop->unwatched.push_back(nc);
    }
    if (udpPeer && nc->send_buf.len > 0 && !(nc->flags & HS_F_CLOSE_NOW))
      loop->due.push_back({nc, kWritable});
  } else {
    if (nc->loop_marks & kMarkUnwatched) {
      nc->loop_marks &= ~kMarkUnwatched;
      loop->unwatched.erase(std::find(loop->unwatched.begin(), loop->unwatched.end(), nc));
    }
    uint32_t ev = interest(nc, loop);
    setWatch(loop, nc, ev);
    // Bytes the TLS layer already holds will not make the socket readable again.
    if ((ev & EPOLLIN) && nc->tls_session && (nc->flags & HS_F_TLS_READY) && hs_tls_pending(nc->tls_session))
      loop->due.push_back({nc, kReadable});
  }
  if (nc->timer > 0 && !(nc->loop_marks & kMarkTimed)) {
    nc->loop_marks |= kMarkTimed;
    loop->timed.push_back(nc);
  }
}

}  // namespace

hs_loop* hs_loop_new(void) {
  hs_loop* loop = new hs_loop;
  loop->epfd = epoll_create1(EPOLL_CLOEXEC);
  return loop;
}

void hs_loop_free(hs_loop* loop) {
  if (!loop) return;
  if (loop->epfd >= 0) close(loop->epfd);
  if (loop->spare_fd >= 0) close(loop->spare_fd);
  delete loop;
}

uint32_t hs_read_room(const hs_conn* nc) {
  const uint32_t block = 1024;
  if (nc->recv_buf.len >= nc->recv_limit || nc->send_buf.len > HS_SEND_SOFT_LIMIT) return 0;
  uint32_t room = nc->recv_limit - nc->recv_buf.len;
  return room < block ? room : block;
}

void hs_loop_review(hs_conn* nc) {
  if (!nc->mgr || !nc->mgr->loop || (nc->loop_marks & kMarkReview)) return;
  nc->loop_marks |= kMarkReview;
  nc->mgr->loop->review.push_back(nc);
}

void hs_loop_apply(hs_manager* m, bool forget) {
  hs_loop* loop = m->loop;
  for (size_t i = 0; i < loop->review.size(); i++) {
    hs_conn* nc = loop->review[i];
    if (!nc) continue;
    if (nc->mgr == m) watch(loop, nc);
    if (forget) nc->loop_marks &= ~kMarkReview;
  }
  if (forget) loop->review.clear();
}

void hs_loop_forget(hs_conn* nc) {
  // Without marks no list holds it, and its manager may be a scratch one that is gone.
  bool listed = nc->loop_marks != 0 || nc->poll_slot >= 0;
  hs_loop* loop = listed && nc->mgr ? nc->mgr->loop : nullptr;
  if (loop) {
    // Removed before the socket is closed: a copy of it in a forked child would keep it in the set.
    unwatch(loop, nc);
    if (nc->loop_marks & kMarkReview)
      std::replace(loop->review.begin(), loop->review.end(), nc, (hs_conn*)nullptr);
    if (nc->loop_marks & kMarkTimed)
      std::replace(loop->timed.begin(), loop->timed.end(), nc, (hs_conn*)nullptr);
    if (nc->loop_marks & kMarkUnwatched)
      loop->unwatched.erase(std::find(loop->unwatched.begin(), loop->unwatched.end(), nc));
    if (nc->loop_marks & kMarkBigPartial) loop->big_partials--;
    for (hs_pass_entry& e : loop->due)
      if (e.nc == nc) e.nc = nullptr;
    if (loop->pass && nc->poll_slot >= 0 && static_cast<size_t>(nc->poll_slot) < loop->pass->size() &&
        (*loop->pass)[static_cast<size_t>(nc->poll_slot)].nc == nc)
      (*loop->pass)[static_cast<size_t>(nc->poll_slot)].nc = nullptr;
  }
  nc->loop_marks = 0;
  nc->watched_sock = -1;
  nc->watched_events = 0;
  nc->poll_slot = -1;
}
