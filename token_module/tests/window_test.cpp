// The window thread over the token simulator: tokens plugged and unplugged while the service runs,
// the slot events, the sessions hook, the shared records, and the icon's balloons.
#include <fstream>
#include <sys/wait.h>

#include "device_window.h"
#include "object_events.h"
#include "token_cache.h"
#include "plat/eventlog.h"
#include "plat/notify.h"
#include "service_fixture.h"

namespace {

std::mutex g_closedLock;
std::vector<unsigned long> g_closed;

void recordClose(int slot) {
  std::lock_guard<std::mutex> g(g_closedLock);
  g_closed.push_back(static_cast<unsigned long>(slot));
}

class Window : public svctest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    eventLog_ = dir_ + "/events.log";
    setenv("VELMORIN_EVENTLOG_FILE", eventLog_.c_str(), 1);
    {
      std::lock_guard<std::mutex> g(g_closedLock);
      g_closed.clear();
    }
    tovelin::setCloseAllSessionsHook(&recordClose);
    tovelin::isFirstProcess = true;
    ASSERT_TRUE(tovelin::theCache().alloc(true));
    tovelin::createObjectEventBlock();
  }

  void start(bool notifications) {
    tovelin::notificationsEnabled = notifications;
    ASSERT_EQ(tovelin::s_Initialize(), 0);
    ASSERT_EQ(tovelin::startWindowThread(), 0);
  }

  void TearDown() override {
    tovelin::s_Finalize();
    EXPECT_FALSE(tovelin::windowThreadRunning());
    tovelin::destroyObjectEventBlock();
    tovelin::theCache().release();
    tovelin::setCloseAllSessionsHook(nullptr);
    tovelin::notificationsEnabled = false;
    tovelin::isFirstProcess = false;
    unsetenv("VELMORIN_EVENTLOG_FILE");
    ServiceTest::TearDown();
  }

  // Polls until pred holds; false when it never does (a bound against hangs, not a timing check).
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      usleep(10000);
    }
    return pred();
  }

  // The next reported slot event, -1 when none comes.
  int nextSlotEvent() {
    unsigned long slot = 99;
    if (!eventually([&] { return tovelin::s_WaitForSlotEvent(1, &slot) == tovelin::rv::Ok; })) return -1;
    return static_cast<int>(slot);
  }

  std::vector<unsigned long> closed() {
    std::lock_guard<std::mutex> g(g_closedLock);
    return g_closed;
  }

  // Texts of the icon records in the event log, in order.
  std::vector<std::pair<uint32_t, std::string>> tray() {
    std::vector<std::pair<uint32_t, std::string>> out;
    std::ifstream in(eventLog_);
    std::string line;
    while (std::getline(in, line)) {
      plat::EventRecord r;
      if (plat::parseEventLine(line, r) && r.source == plat::kTraySource)
        out.emplace_back(r.eventId, std::string(r.data.c_str()));
    }
    return out;
  }
  bool balloonShown(const std::string& text) {
    return eventually([&] {
      for (const auto& [id, t] : tray())
        if (id == plat::kTrayModify && t == text) return true;
      return false;
    });
  }

  bool labelCached(int slot, CK_OBJECT_HANDLE h) {
    char buf[16];
    CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
    return tovelin::theCache().readData(slot, h, &a);
  }
  void cacheLabel(int slot, CK_OBJECT_HANDLE h) {
    char text[] = "obj";
    CK_ATTRIBUTE a{CKA_LABEL, text, 3};
    tovelin::theCache().writeData(slot, h, &a);
  }

  std::string eventLog_;
};

// Both transports: a token plugged in while the service runs is bound and reported; unplugging it
// closes its sessions, releases the slot and its shared records, and is reported too.
TEST_F(Window, PlugAndUnplug) {
  // A token present at start-up is bound by the scan and keeps slot 0, so the arrivals below take
  // later slots.
  sim_->attach(hid("early"));
  start(false);
  ASSERT_EQ(slotOf("early"), 0);
  unsigned long none;
  EXPECT_EQ(tovelin::s_WaitForSlotEvent(1, &none), tovelin::rv::NoEvent);
  for (const auto& config : {hid("late-hid"), msd("late-msd")}) {
    SCOPED_TRACE(config.id);
    sim_->attach(config);
    ASSERT_TRUE(eventually([&] { return slotOf(config.id) >= 0; }));
    int slot = slotOf(config.id);
    EXPECT_EQ(nextSlotEvent(), slot);
    uint32_t key;
    std::string path;
    {
      std::lock_guard<std::recursive_mutex> g(tovelin::serviceLock());
      key = tovelin::slotEntry(slot).deviceKey;
      path = tovelin::slotEntry(slot).devicePath;
      EXPECT_EQ(tovelin::slotEntry(slot).isMassStorage, config.transport == tovsim::Transport::MassStorage);
    }
    EXPECT_EQ(tovelin::sharedSection().slotDeviceKey(slot), key);
    if (config.transport == tovsim::Transport::MassStorage)
      EXPECT_EQ(path, plat::volumePath(sim_->driveLetter(config.id)));
    else
      EXPECT_EQ(key, tovelin::hidDeviceKey(sim_->interfacePath(config.id)));
    // The bound token answers through the slot.
    uint8_t label[32];
    EXPECT_EQ(tovelin::s_GetTokenLabel(slot, label), 0);

    cacheLabel(slot, 5);
    ASSERT_TRUE(labelCached(slot, 5));
    sim_->unplug(config.id);
    ASSERT_TRUE(eventually([&] { return slotOf(config.id) < 0; }));
    EXPECT_EQ(nextSlotEvent(), slot);
    EXPECT_TRUE(
        eventually([&] { return closed() == std::vector<unsigned long>{static_cast<unsigned long>(slot)}; }));
    EXPECT_EQ(tovelin::sharedSection().slotDeviceKey(slot), 0u);
    EXPECT_FALSE(labelCached(slot, 5));
    uint8_t present[4];
    tovelin::s_GetSlotList(present);
    EXPECT_EQ(present[slot], 0);
    EXPECT_EQ(present[0], 1) << "the other token stays";
    std::lock_guard<std::mutex> g(g_closedLock);
    g_closed.clear();
  }
  EXPECT_TRUE(tray().empty()) << "notifications are off";
}

// The icon owner shows a balloon for every event, with the token's description.
TEST_F(Window, Balloons) {
  start(true);
  ASSERT_NE(tovelin::objectEventBlock(), nullptr);
  EXPECT_EQ(tovelin::objectEventBlock()->iconOwnerPid(), getpid());
  auto c = hid("tb");
  c.label = "Alpha";
  sim_->attach(c);
  ASSERT_TRUE(balloonShown("Tovelin token with label \"Alpha\" Connected."));
  int slot = slotOf("tb");
  ASSERT_GE(slot, 0);
  plat::broadcastMessage(tovelin::KeyPairProgressMessage, slot, 1);
  EXPECT_TRUE(balloonShown("Generating key pair on token with label \"Alpha\" ..."));
  plat::broadcastMessage(tovelin::CertificateChangedMessage, 50, slot);
  EXPECT_TRUE(balloonShown("A certificate is deleted form token with label \"Alpha\"."));
  sim_->unplug("tb");
  EXPECT_TRUE(balloonShown("Tovelin token removed. "));
  // A message about a slot with no token shows nothing.
  plat::broadcastMessage(tovelin::CertificateChangedMessage, 40, slot);
  plat::broadcastMessage(tovelin::KeyPairProgressMessage, slot, 2);
  sim_->attach(msd("tm"));
  ASSERT_TRUE(balloonShown("Tovelin token with label \"Tovelin\" Connected."));
  for (const auto& [id, text] : tray()) {
    EXPECT_NE(text, "Key pair generated successfully.");
    EXPECT_EQ(text.find("A certificate is created"), std::string::npos);
  }
}

// The icon passes to this process only when no live process holds it.
TEST_F(Window, IconOwnership) {
  start(true);
  tovelin::ipCondVar* block = tovelin::objectEventBlock();
  ASSERT_NE(block, nullptr);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  struct Case {
    int32_t owner;
    bool checkOnly;
    int expected;
    int32_t ownerAfter;
  };
  const int32_t self = getpid(), live = getppid();
  const Case cases[] = {
      {self, false, 1, self}, {live, false, 0, live}, {dead, true, 2, dead},
      {dead, false, 2, self}, {-1, true, 1, -1},      {0, false, 1, self},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.owner);
    block->setIconOwnerPid(k.owner);
    EXPECT_EQ(tovelin::acquireTrayIcon(k.checkOnly), k.expected);
    EXPECT_EQ(block->iconOwnerPid(), k.ownerAfter);
  }
  // Giving it up marks the icon unowned, but never takes it from a live owner.
  block->setIconOwnerPid(live);
  tovelin::releaseTrayIcon();
  EXPECT_EQ(block->iconOwnerPid(), live);
  block->setIconOwnerPid(self);
  tovelin::releaseTrayIcon();
  EXPECT_EQ(block->iconOwnerPid(), -1);
  tovelin::notificationsEnabled = false;
  EXPECT_EQ(tovelin::acquireTrayIcon(false), 0);
}

}  // namespace
