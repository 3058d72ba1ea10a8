// The poll loop's wait set: which sockets of a manager are watched, and for what. A connection's watch
// is brought up to date only when something about it changed (it is "reviewed"), so that a pass costs
// nothing for connections that have nothing to do.
#ifndef HS_LOOP_H
#define HS_LOOP_H

#include "tq_httpd.h"

#include <vector>

// Readiness bits that a pass hands to a connection.
enum { kReadable = 1, kWritable = 2, kException = 4, kPeerClosed = 8 };

// Marks in hs_conn::loop_marks: which of the loop's lists hold the connection.
enum : uint32_t { kMarkBigPartial = 1, kMarkReview = 2, kMarkUnwatched = 4, kMarkTimed = 8 };

struct hs_pass_entry {
  hs_conn* nc;  // NULL once the connection was freed during the pass
  int bits;
};

struct hs_loop {
  int epfd = -1;
  int ctl_watched = -1;             // the control socket in the wait set
  int spare_fd = -1;                // kept free so that a listener out of descriptors can still refuse
  int big_partials = 0;             // connections holding an incomplete message over HS_BIG_PARTIAL
  unsigned long refused = 0;        // connections accepted and closed for want of a descriptor
  double refusal_logged = 0;        // hs_clock of the last line about them
  double listen_pause_until = 0;    // listeners are not watched before this (no descriptor, no spare)
  double last_sweep = 0;            // hs_clock of the last pass that visited every connection
  std::vector<hs_conn*> review;     // changed since their watch was last brought up to date
  std::vector<hs_conn*> unwatched;  // not in the wait set: without a socket, or UDP peers
  std::vector<hs_conn*> timed;      // seen with a timer armed
  std::vector<hs_pass_entry> due;   // work a review found for the next pass, outside the wait set
  std::vector<hs_pass_entry>* pass = nullptr;  // the connections of the pass under way
};

hs_loop* hs_loop_new(void);
void hs_loop_free(hs_loop* loop);

// Something about the connection changed: its watch is brought up to date before the next wait, and the
// end of the pass checks whether it is to be closed.
void hs_loop_review(hs_conn* nc);
// Brings the watch of every connection under review up to date; with forget, they leave the review.
void hs_loop_apply(hs_manager* m, bool forget);
// The connection leaves its manager (freed or moved): no list of the loop may keep it.
void hs_loop_forget(hs_conn* nc);

// Bytes a connection may read now: none while its receive buffer is full or its replies pile up unsent.
uint32_t hs_read_room(const hs_conn* nc);

#endif
