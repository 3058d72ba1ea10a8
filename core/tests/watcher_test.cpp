// The slot watcher over the scriptable module: registrations, scripted removals and insertions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "host.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe_test;
using testsupport::TempDir;

namespace {

struct Call {
  long context;
  std::string list;
};
std::mutex callsMu;
std::vector<Call> answered;

int record(void* context, const char* list) {
  std::lock_guard<std::mutex> lock(callsMu);
  answered.push_back({reinterpret_cast<long>(context), list});
  return 0;
}

std::vector<Call> takeAnswered() {
  std::lock_guard<std::mutex> lock(callsMu);
  std::vector<Call> v;
  v.swap(answered);
  return v;
}

struct Watched {
  TempDir dir{"kmtvxe-watch"};
  Host host;
  explicit Watched(const std::string& extra = "") : host(prepare(extra)) {
    EXPECT_EQ(host.initVXE(), 0);
    EXPECT_EQ(host.setCryptoki(fakeModule()), 0);
  }
  std::string prepare(const std::string& extra) {
    testsupport::writeFile(dir.file("events"), "");
    testsupport::writeFile(dir.file("script"), "slot 1 1 maker|one\nslot 2 1 maker|two\nevents " +
                                                   dir.file("events") + "\n" + extra);
    setenv("VELMORIN_EVENTLOG_FILE", dir.file("eventlog").c_str(), 1);
    setenv("FAKEP11_SCRIPT", dir.file("script").c_str(), 1);
    setenv("FAKEP11_LOG", dir.file("calls").c_str(), 1);
    return dir.path();
  }
  int watch(int slot, const char* serial, const char* id, long context) {
    return host.fn<waitForSlotEvent_fn>("waitForSlotEvent")(slot, serial, id, record,
                                                            reinterpret_cast<void*>(context));
  }
  // How often the watcher thread has entered C_WaitForSlotEvent.
  int waits() const {
    if (!testsupport::fileExists(dir.file("calls"))) return 0;
    std::istringstream in(testsupport::readFile(dir.file("calls")));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == "C_WaitForSlotEvent";
    return n;
  }
  // Event-log records (the file holds each record's text at the end of its line) equal to text.
  int records(const std::string& text) const {
    std::istringstream in(testsupport::readFile(dir.file("eventlog")));
    int n = 0;
    for (std::string l; std::getline(in, l);) {
      n += l.substr(l.rfind('\t') + 1) == text;
    }
    return n;
  }
  // Place of the first event-log record equal to text among all records; -1 when absent.
  int position(const std::string& text) const {
    std::istringstream in(testsupport::readFile(dir.file("eventlog")));
    int n = 0;
    for (std::string l; std::getline(in, l); ++n)
      if (l.substr(l.rfind('\t') + 1) == text) return n;
    return -1;
  }
  // Waits until the watcher is back in its wait `n` times in all.
  void awaitWaits(int n) const {
    for (int i = 0; i < 2000 && waits() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(waits(), n) << "the watcher thread did not come back to its wait";
  }
  // Scripts one event and waits until the watcher has handled it.
  void event(const std::string& line) {
    int before = waits();
    std::string text = testsupport::readFile(dir.file("events")) + line + "\n";
    // Replaced whole, so the module never reads half a line.
    testsupport::writeFile(dir.file("events.new"), text);
    ASSERT_EQ(std::rename(dir.file("events.new").c_str(), dir.file("events").c_str()), 0);
    awaitWaits(before + 1);
  }
};

}  // namespace

TEST(KmtvxeWatcher, RemovalAnswersEveryContextOfTheSerialOnce) {
  inFreshProcess([] {
    Watched w;
    // Slot indexes count the slots with a token: 0 is slot 1, 1 is slot 2.
    EXPECT_EQ(w.watch(0, "SN1", "A", 1), 0);
    EXPECT_EQ(w.watch(0, "SN1", "B", 2), 0);
    EXPECT_EQ(w.watch(0, "SN1", "A", 3), 0);       // listed once, answered all the same
    EXPECT_EQ(w.watch(0, "SN1", "q\"x\\", 4), 0);  // escaped in the array
    EXPECT_EQ(w.watch(1, "SN2", "C", 5), 0);
    EXPECT_EQ(w.watch(2, "SN3", "D", 6), 1);
    w.awaitWaits(1);

    w.event("insert 2");
    EXPECT_TRUE(takeAnswered().empty());

    w.event("remove 1");
    std::vector<Call> got = takeAnswered();
    ASSERT_EQ(got.size(), 4u);
    const std::string list = "[\"A\", \"B\", \"q\\\"x\\\\\"]";
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].context, static_cast<long>(4 - i)) << "last registered first";
      EXPECT_EQ(got[i].list, list);
    }
    // The record is gone: a second removal answers nobody.
    w.event("remove 1");
    EXPECT_TRUE(takeAnswered().empty());

    // Slot 2 is now index 0. An empty ID is never listed.
    EXPECT_EQ(w.watch(0, "SN2", "", 7), 0);
    w.event("remove 2");
    got = takeAnswered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].context, 7);
    EXPECT_EQ(got[1].context, 5);
    EXPECT_EQ(got[0].list, "[\"C\"]");

    // Only empty IDs: the callback still receives a JSON array.
    w.event("insert 1");
    EXPECT_EQ(w.watch(0, "SN1", "", 8), 0);
    w.event("remove 1");
    got = takeAnswered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].list, "[]");
  });
}

TEST(KmtvxeWatcher, ContextsPerSlotAreBounded) {
  inFreshProcess([] {
    Watched w;
    for (long i = 0; i < 100; ++i) ASSERT_EQ(w.watch(-1, "SN1", "same", i), 0);
    EXPECT_EQ(w.watch(-1, "SN1", "same", 100), 1);
    // Another slot's record holding the removed token's serial is answered too, after slot 1's.
    EXPECT_EQ(w.watch(1, "SN1", "moved", 200), 0);
    w.awaitWaits(1);
    w.event("remove 1");
    std::vector<Call> got = takeAnswered();
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got.front().context, 99);
    EXPECT_EQ(got[99].context, 0);
    EXPECT_EQ(got[99].list, "[\"same\"]");
    EXPECT_EQ(got[100].context, 200);
    EXPECT_EQ(got[100].list, "[\"moved\"]");
    w.event("remove 2");
    EXPECT_TRUE(takeAnswered().empty());
  });
}

TEST(KmtvxeWatcher, RepeatedFailingWaitsAreRecordedOnce) {
  inFreshProcess([] {
    Watched w("fail C_WaitForSlotEvent 5 3\n");
    EXPECT_EQ(w.watch(0, "SN1", "A", 1), 0);
    w.awaitWaits(4);  // three failing answers, then the blocking wait
    EXPECT_EQ(w.records("Remove/Insert Event is not occurred in slot number0"), 1);
    EXPECT_EQ(w.records("Even is changed in slot number0"), 1);
    EXPECT_EQ(w.records("waitForSlotEvent is started with token SN1in  slot number0"), 1);
    w.event("remove 1");
    ASSERT_EQ(takeAnswered().size(), 1u);
    EXPECT_EQ(w.records("Token is removed in slot number1"), 1);
    EXPECT_EQ(w.records("Response of thread 1 is callback for the detached Token with serial number SN1"), 1);
    // The record is reported cleared once its contexts have been answered.
    const int answeredAt =
        w.position("Response of thread 1 is callback for the detached Token with serial number SN1");
    EXPECT_GT(w.position("The detached Token history in slot id 1is removed"), answeredAt);
  });
}

TEST(KmtvxeWatcher, ModuleWithoutSlotEventsIsWaitedOut) {
  inFreshProcess([] {
    Watched w("nowait\n");
    EXPECT_EQ(w.watch(0, "SN1", "A", 1), 0);
    // The watcher thread runs meanwhile; it must neither call the missing entry nor give up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(w.watch(1, "SN2", "B", 2), 0);
    EXPECT_EQ(w.waits(), 0);
    EXPECT_TRUE(takeAnswered().empty());
  });
}
