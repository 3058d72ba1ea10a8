// The three HID transports against the simulated tokens: chunking, sequence numbers, reply checks,
// time-outs and the per-device lock.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "fixture.h"
#include "hiddev/device_winhid.h"

namespace {

using namespace hiddev;
using namespace hidtest;
using hidsim::Transport;

// Tests that loop over the kinds pass the transport's name as the id, which keeps the tokens apart
// in the one device folder and names the kind in failure messages.
class HidTransport : public DeviceFolderTest {
 protected:
  // A transport of the kind, opened on a fresh token of that kind.
  std::unique_ptr<device_hid_base> open(Transport t, const std::string& id = "tok") {
    // Each call attaches a new token, so a test starts with no requests recorded under that id. A
    // failed open is reported, but the device is still returned.
    std::string path = attach(t, id);
    std::unique_ptr<device_hid_base> d;
    if (t == Transport::Report1093)
      d = std::make_unique<device_winhid>(path);
    else if (t == Transport::Report65)
      d = std::make_unique<device_winhid_hs>(path);
    else
      d = std::make_unique<device_winhid_ctrl_io>(path);
    EXPECT_EQ(d->open(), 0);
    return d;
  }
};

// Tests about chunks or the lock leave Report1093 out, because it moves a frame as one whole
// report.
const Transport kHidKinds[] = {Transport::Report1093, Transport::Report65, Transport::Feature65};

// A chunk carries up to 63 bytes of the frame, and its head is that count plus 0x80 on the first
// chunk and 0x40 on the last. An APDU of 104 bytes makes 127 bytes of frame, sent as 63, 63 and 1,
// so the heads are 0xBF, 0x3F and 0x41. An empty APDU leaves 23 bytes, which gives 0x17 with both
// flags, 0xD7.
TEST_F(HidTransport, ChunksOnBothSidesOfEveryBoundary) {
  // APDU length: the request's chunk heads on the 65-byte kinds (a frame is the APDU and 23 bytes).
  const std::map<size_t, std::vector<uint8_t>> heads = {
      {40, {0xFF}},               // 63 bytes: one chunk, first and last
      {41, {0xBF, 0x41}},         // 64 bytes
      {103, {0xBF, 0x7F}},        // 126 bytes: two full chunks
      {104, {0xBF, 0x3F, 0x41}},  // 127 bytes
      {0, {0xD7}},                // the header alone
  };
  for (Transport t : kHidKinds) {
    auto d = open(t, hidsim::Simulator::transportName(t));
    const std::string id = hidsim::Simulator::transportName(t);
    // Replies of 40, 41, 103 and 104 bytes too: the echo adds 2.
    for (size_t n : {0, 38, 39, 40, 41, 101, 102, 103, 104, 1000}) {
      // Without this the count of one record below would include the exchanges of earlier lengths.
      sim_->clearRequests(id);
      Bytes request = apdu(n, static_cast<uint8_t>(n)), reply(2048);
      size_t length = reply.size();
      ASSERT_EQ(d->transact(request.data(), request.size(), reply.data(), &length), 0) << id << " " << n;
      reply.resize(length);
      EXPECT_EQ(reply, echoed(request)) << id << " " << n;
      auto records = sim_->requests(id);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].apdu, request);
      // Lengths without an entry in heads, such as 1000, are tested by their echo alone.
      if (t != Transport::Report1093 && heads.count(n)) {
        EXPECT_EQ(records[0].chunkHeads, heads.at(n)) << n;
      }
    }
  }
}

TEST_F(HidTransport, LargestRequestOfOneReport) {
  auto d = open(Transport::Report1093);
  Bytes reply;
  // The reply sets this limit, not the request: the echo adds 2 bytes, and 1069 with 23 bytes of
  // header makes 1092.
  EXPECT_EQ(exchange(*d, apdu(1067), reply), 0);  // a 1069-byte reply fills the report
  EXPECT_EQ(reply, echoed(apdu(1067)));
  EXPECT_EQ(d->send(apdu(1070).data(), 1070), 1);  // 1093 bytes of frame do not fit
}

TEST_F(HidTransport, SequenceNumbersRunFrom1To255) {
  for (Transport t : {Transport::Report1093, Transport::Report65}) {
    const std::string id = hidsim::Simulator::transportName(t);
    auto d = open(t, id);
    Bytes reply;
    // 300 exchanges carry the number past 255 once. The expected successor is the old number
    // modulo 255 plus 1, so 254 leads to 255 and 255 to 1, and 0 is never used.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(exchange(*d, apdu(5), reply), 0);
    auto records = sim_->requests(id);
    ASSERT_EQ(records.size(), 300u);
    for (size_t i = 1; i < records.size(); ++i) {
      EXPECT_NE(records[i].sequence, 0);
      EXPECT_EQ(records[i].sequence, records[i - 1].sequence % 255 + 1) << id << " " << i;
    }
  }
}

// Each row gives the result for the whole-report kind and for the two 65-byte kinds, which differ
// where their limits do. An outer length of 1077 is too much for the first but passes on the
// others up to 1092. A reply length of 13, when 12 bytes were echoed, is only noticed by the
// chunked kinds, which know how much came; the whole report still has a byte at that place.
TEST_F(HidTransport, ReplyChecks) {
  struct Case {
    const char* what;
    hidsim::ReplyFault fault;
    int r1093, r65;
    size_t capacity = 2048;
  };
  // Starts from a reply without faults and changes only what the row names.
  auto fault = [](auto set) {
    hidsim::ReplyFault f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"marker 00 AA", fault([](auto& f) { f.marker0 = 0x00, f.marker1 = 0xAA; }), 0, 0},
      {"marker AA 00", fault([](auto& f) { f.marker0 = 0xAA, f.marker1 = 0x00; }), 0, 0},
      {"no marker", fault([](auto& f) { f.marker0 = 0x00, f.marker1 = 0x01; }), 2, 2},
      {"length 1076", fault([](auto& f) { f.lengthField = 1076; }), 0, 0},
      {"length 1077", fault([](auto& f) { f.lengthField = 1077; }), 3, 0},
      {"length 1092", fault([](auto& f) { f.lengthField = 1092; }), 3, 0},
      {"length 1093", fault([](auto& f) { f.lengthField = 1093; }), 3, 3},
      {"no tag", fault([](auto& f) { f.tag = 0x13; }), 5, 5},
      {"reply length past the frame", fault([](auto& f) { f.replyLength = 1070; }), 3, 3},
      {"reply length past what came", fault([](auto& f) { f.replyLength = 13; }), 0, 3},
      {"sequence 0", fault([](auto& f) { f.sequence = 0; }), 0, 0},
      {"two stale frames first", fault([](auto& f) { f.staleFramesFirst = 2; }), 0, 0},
      {"reply larger than the buffer", {}, 3, 3, 11},
  };
  for (Transport t : kHidKinds) {
    const std::string id = hidsim::Simulator::transportName(t);
    auto d = open(t, id);
    for (const auto& c : cases) {
      hidsim::FaultPlan plan;
      // The plan covers a single reply, so the second exchange of each row runs without a fault.
      plan.replies.push_back(c.fault);
      sim_->setFaults(id, plan);
      Bytes reply;
      int want = t == Transport::Report1093 ? c.r1093 : c.r65;
      EXPECT_EQ(exchange(*d, apdu(10), reply, c.capacity), want) << id << ": " << c.what;
      // With a changed reply length the content is not the plain echo, so only the result is
      // compared.
      if (want == 0 && !c.fault.replyLength) {
        EXPECT_EQ(reply, echoed(apdu(10))) << id << ": " << c.what;
      }
      // Whatever went wrong, the next exchange is clean.
      EXPECT_EQ(exchange(*d, apdu(12), reply), 0) << id << " after " << c.what;
      EXPECT_EQ(reply, echoed(apdu(12))) << id << " after " << c.what;
    }
  }
}

// A transport reads at most three frames to find the one with its number. Two stale frames still
// leave the third read for the right answer, as ReplyChecks shows; with three, the last stale one
// is returned, and its bytes are the echo inverted.
TEST_F(HidTransport, ThirdStaleFrameIsUsedAndTheNextExchangeIsClean) {
  for (Transport t : kHidKinds) {
    const std::string id = hidsim::Simulator::transportName(t);
    auto d = open(t, id);
    hidsim::FaultPlan plan;
    plan.replies.push_back({});
    plan.replies.back().staleFramesFirst = 3;
    sim_->setFaults(id, plan);
    Bytes reply;
    ASSERT_EQ(exchange(*d, apdu(10), reply), 0) << id;
    Bytes inverted = echoed(apdu(10));
    for (auto& b : inverted) b = static_cast<uint8_t>(~b);
    EXPECT_EQ(reply, inverted) << id;  // the last of three reads, whatever its number
    // The answer left behind is flushed before the next request goes out.
    EXPECT_EQ(exchange(*d, apdu(12), reply), 0) << id;
    EXPECT_EQ(reply, echoed(apdu(12))) << id;
  }
}

TEST_F(HidTransport, MessageWithoutLastChunkEndsAtTheBuffer) {
  for (Transport t : {Transport::Report65, Transport::Feature65}) {
    const std::string id = hidsim::Simulator::transportName(t);
    auto d = open(t, id);
    hidsim::FaultPlan plan;
    plan.replies.push_back({});
    // No chunk of this reply carries the last flag, so the message never counts as complete. The
    // exchange has to end with 1 instead of returning what it has gathered.
    plan.replies.back().noLastChunk = true;
    sim_->setFaults(id, plan);
    Bytes reply;
    EXPECT_EQ(exchange(*d, apdu(10), reply), 1) << id;
  }
}

TEST_F(HidTransport, PollingWaitsForTheReplyWithinTheTimeLimit) {
  auto d = open(Transport::Feature65, "f");
  // The cast holds because open() creates this class for Feature65. It is needed for the overall
  // time limit, which is set through this type.
  auto& polling = static_cast<device_winhid_ctrl_io&>(*d);
  hidsim::FaultPlan plan;
  plan.replies.push_back({});
  plan.replies.back().emptyPollsFirst = 3;
  sim_->setFaults("f", plan);
  Bytes reply;
  EXPECT_EQ(exchange(*d, apdu(10), reply), 0);
  EXPECT_EQ(reply, echoed(apdu(10)));

  // A token that never answers: the poll gives up at the overall limit.
  polling.set_message_time_limit(300);
  // So many empty polls cannot pass within 300 ms, so only the time limit can end this exchange.
  plan.replies.back().emptyPollsFirst = 1 << 30;
  sim_->setFaults("f", plan);
  d->set_timeout(100);
  EXPECT_EQ(exchange(*d, apdu(10), reply), 1);
}

TEST_F(HidTransport, TimeoutZeroMeansTheDefault) {
  for (Transport t : kHidKinds) {
    auto d = open(t, hidsim::Simulator::transportName(t));
    d->set_timeout(0);
    Bytes reply;
    // A 70-byte APDU makes 93 bytes of frame, so the 65-byte kinds have to send two chunks within
    // the time-out. Twenty rounds would show a zero taken literally.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(exchange(*d, apdu(70), reply), 0);
    EXPECT_EQ(d->timeout(), kHidTimeoutMs);
  }
}

// Runs a transact on another thread; true once it has finished.
class Background {
 public:
  // The thread starts in the body and not in the initialiser list, because thread_ is declared
  // before done_ and result_ and would otherwise run before they are set. The device is held by
  // reference and has to outlive this object.
  explicit Background(device_base& d) {
    thread_ = std::thread([this, &d] {
      Bytes request = apdu(100), reply(2048);
      size_t length = reply.size();
      // The result is stored before done_, so a true done() means the result is there.
      result_ = d.transact(request.data(), request.size(), reply.data(), &length);
      done_ = true;
    });
  }
  // Destroying a thread that is still joinable ends the process, so this waits. A lock the thread
  // is blocked on has to be released before the object goes out of scope.
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Waits for the exchange to end. It can be called once, since joining a second time throws.
  int result() {
    thread_.join();
    thread_ = std::thread();
    return result_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> result_{-1};
};

TEST_F(HidTransport, ChunkedExchangesHoldTheLockOfTheCurrentName) {
  for (Transport t : {Transport::Report65, Transport::Feature65}) {
    const std::string id = hidsim::Simulator::transportName(t);
    auto d = open(t, id);
    d->set_name("tokenA2");
    EXPECT_EQ(Background(*d).result(), 0) << id;
    EXPECT_EQ(d->lock_name(), "Global\\tokenA2");

    // Renamed between exchanges (to a part of the old name): the next exchange takes the new mutex.
    d->set_name("tokenA");
    // Empties the record of the first exchange, so that any request seen while the mutex is held
    // comes from the blocked one.
    sim_->clearRequests(id);
    plat::NamedMutex held;
    ASSERT_TRUE(held.open("Global\\tokenA"));
    ASSERT_EQ(held.lock(kInfinite), plat::NamedMutex::Wait::Acquired);
    {
      Background b(*d);
      // The pause gives an exchange that ignores the mutex time to finish. The checks in this
      // block are EXPECT and not ASSERT: leaving early would run the destructor of b, which waits
      // for a thread that still needs the mutex held here.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(b.done()) << id;
      EXPECT_TRUE(sim_->requests(id).empty()) << id;
      held.unlock();
      EXPECT_EQ(b.result(), 0) << id;
    }
    EXPECT_EQ(d->lock_name(), "Global\\tokenA");

    // The old name's mutex no longer matters.
    plat::NamedMutex old;
    ASSERT_TRUE(old.open("Global\\tokenA2"));
    ASSERT_EQ(old.lock(kInfinite), plat::NamedMutex::Wait::Acquired);
    // The old mutex is still held by this thread, so success shows that the exchange asks for the
    // new name only.
    EXPECT_EQ(Background(*d).result(), 0) << id;
    old.unlock();
  }
}

TEST_F(HidTransport, ALockThatCannotBeHadSendsNothing) {
  for (Transport t : {Transport::Report65, Transport::Feature65}) {
    const std::string id = hidsim::Simulator::transportName(t);
    auto d = open(t, id);
    d->set_name("blocked");
    // Not a lock file: a FIFO stands at the mutex's name.
    const std::string file = plat::NamedMutex::filePath("Global\\blocked");
    // The mutex cannot be opened on a FIFO, so the exchange has to fail with 1 before a byte is
    // sent. Going on without the lock would let two processes mix their chunks.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    sim_->clearRequests(id);
    EXPECT_EQ(Background(*d).result(), 1) << id;
    EXPECT_TRUE(sim_->requests(id).empty()) << id;
    unlink(file.c_str());
    // The same device object recovers once the name is free, so the failed attempt must not be
    // remembered.
    EXPECT_EQ(Background(*d).result(), 0) << id;
  }
}

// A request or reply of this kind is one report, so there are no chunks that another process could
// get between. The exchange goes through although its name's mutex is held.
TEST_F(HidTransport, WholeReportTokensTakeNoLock) {
  auto d = open(Transport::Report1093);
  plat::NamedMutex held;
  ASSERT_TRUE(held.open("Global\\" + d->name()));
  ASSERT_EQ(held.lock(kInfinite), plat::NamedMutex::Wait::Acquired);
  EXPECT_EQ(Background(*d).result(), 0);
}

TEST_F(HidTransport, ClosedOrVanishedTokenFailsTheExchange) {
  for (Transport t : kHidKinds) {
    const std::string id = hidsim::Simulator::transportName(t);
    auto d = open(t, id);
    sim_->unplug(id);
    Bytes reply(2048);
    size_t length = reply.size();
    // The token disappears while the device is open, and any non-zero result will do, as the kinds
    // may notice it at different steps. The temporary APDU lives until the end of the whole
    // expression, so its pointer stays valid during the call.
    EXPECT_NE(d->transact(apdu(5).data(), 5, reply.data(), &length), 0) << id;
    d->close();
    // After close() there is no handle left, and here the exact result 1 is required.
    EXPECT_EQ(d->send(apdu(5).data(), 5), 1) << id;
  }
}

}  // namespace
