// Several threads of this process, and several worker processes, at one token at once: sessions
// opened and closed, logins and logouts, token information, object searches and signatures. Every
// call must return a code that its situation allows, and no thread may see another thread's session.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "names.h"
#include "rules.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"

namespace p11suite {

namespace {

// What any call may answer while the token is being removed and re-attached.
const std::set<CK_RV> kRemovalCodes = {CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_DEVICE_REMOVED,
                                       CKR_TOKEN_NOT_PRESENT,      CKR_DEVICE_ERROR,   CKR_SLOT_ID_INVALID,
                                       CKR_TOKEN_NOT_RECOGNIZED};

std::optional<CK_SLOT_ID> waitForToken(Context& c) {
  // A module that fails a call now and then under load, or whose token is being re-attached, gets
  // more chances; one that missed the token while starting up starts again, as a host would.
  for (int attempt = 1; attempt <= (c.o.removal ? 500 : 100); ++attempt) {
    CK_RV rv;
    if (auto slot = findToken(c.m, c.o.token, rv)) return slot;
    if (attempt % 20 == 0 && c.m->C_Finalize(nullptr) == CKR_OK) c.m.initialize();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

class Hammer {
 public:
  Hammer(Context& c, Rule& r, const std::optional<SharedSigner>& signer) : c_(c), r_(r), signer_(signer) {
    find_ = c.e.supports("C_FindObjectsInit") && c.e.supports("C_FindObjects") &&
            c.e.supports("C_FindObjectsFinal");
  }

  void run(int threads) {
    removalDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([this, i] { thread(i); });
    for (auto& t : pool) t.join();
  }

  // "C_Login: CKR_OK 40, CKR_USER_ALREADY_LOGGED_IN 80; ..."
  std::string tally() const {
    std::lock_guard<std::mutex> g(lock_);
    std::ostringstream out;
    for (const auto& [fn, codes] : tally_) {
      out << fn << ":";
      for (const auto& [rv, n] : codes) out << " " << rvName(rv) << " " << n;
      out << "; ";
    }
    out << signatures_ << " signatures checked";
    return out.str();
  }

  // With a removal signal: whether the token was removed while the threads ran.
  bool removed() const { return removed_; }

  // One line per fault that the expected file tolerates and the run met.
  std::vector<std::string> tolerated() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> lines;
    for (const auto& [what, seen] : tolerated_)
      lines.push_back("tolerated: " + what + " " + std::to_string(seen.second) + " times (" + seen.first +
                      ")");
    return lines;
  }

 private:
  // Counts the code; fails unless it is CKR_OK, one of `also`, a removal code while the token may be
  // removed, or a code the expected file tolerates for this function. True for CKR_OK.
  bool allowed(const std::string& fn, CK_RV rv, std::initializer_list<CK_RV> also = {},
               const std::string& what = "") {
    {
      std::lock_guard<std::mutex> g(lock_);
      ++tally_[fn][rv];
    }
    if (rv == CKR_OK) return true;
    for (CK_RV a : also)
      if (rv == a) return false;
    if (c_.o.removal && kRemovalCodes.count(rv)) return false;
    if (const Tolerance* t = tolerance(fn, rv)) {
      excuse(fn + " answered " + rvName(rv), t->reason);
      return false;
    }
    r_.fail(fn + (what.empty() ? " returned " + rvName(rv) : " " + what) +
            ", which no other thread's work explains");
    return false;
  }

  // A session that shows another session's slot or flags: a failure, unless the expected file
  // tolerates it while the token is being removed.
  void mixed(CK_SESSION_HANDLE h) {
    const std::string what = "a session showed the slot or flags of another session";
    if (!c_.o.removal || c_.e.sessionsMixedOnRemoval.empty())
      return r_.fail("session " + hex(h) + " of one thread shows the slot or flags of another session");
    excuse("a session showed another session's slot or flags", c_.e.sessionsMixedOnRemoval);
  }

  void excuse(const std::string& what, const std::string& reason) {
    std::lock_guard<std::mutex> g(lock_);
    auto& seen = tolerated_[what];
    seen.first = reason;
    ++seen.second;
  }

  // What the expected file says of this code, or null.
  const Tolerance* tolerance(const std::string& fn, CK_RV rv) const {
    for (const auto* table : {&c_.e.tolerated, c_.o.removal ? &c_.e.toleratedOnRemoval : nullptr}) {
      if (!table) continue;
      const auto t = table->find(fn);
      if (t != table->end() && t->second.codes.count(rv)) return &t->second;
    }
    return nullptr;
  }

  // Registers a handle this thread now holds; false when it is not to be checked (reused after a
  // removal closed its first session behind its holder's back).
  bool hold(CK_SESSION_HANDLE h) {
    std::lock_guard<std::mutex> g(lock_);
    const bool reused = !ever_.insert(h).second;
    if (!open_.insert(h).second) {
      if (!c_.o.removal) r_.fail("session handle " + hex(h) + " was handed to two threads at once");
      return false;
    }
    return !(reused && c_.o.removal);
  }
  void drop(CK_SESSION_HANDLE h) {
    std::lock_guard<std::mutex> g(lock_);
    open_.erase(h);
  }

  // The token's slot now, found by its label as a host finds it.
  std::optional<CK_SLOT_ID> slot() {
    const Module& m = c_.m;
    if (c_.o.token.slot) return c_.o.token.slot;
    CK_RV rv;
    const auto slots = slotList(m, true, rv);
    if (!allowed("C_GetSlotList", rv)) return std::nullopt;
    bool unanswered = false;
    for (CK_SLOT_ID s : slots) {
      CK_TOKEN_INFO info;
      if (!allowed("C_GetTokenInfo", m->C_GetTokenInfo(s, &info), {CKR_TOKEN_NOT_PRESENT}))
        unanswered = true;
      else if (trimmed(info.label, sizeof info.label) == c_.o.token.label)
        return s;
    }
    // A slot that did not answer may be the token's; that failure is judged above. A token left out
    // counts as C_GetSlotList answering CKR_TOKEN_NOT_PRESENT for it.
    if (!unanswered)
      allowed("C_GetSlotList", CKR_TOKEN_NOT_PRESENT, {},
              "left " + c_.o.token.describe() + " out of the present slots");
    return std::nullopt;
  }

  // True while a removal is awaited: the threads go on past their rounds until the token was removed
  // and is back, or until the deadline.
  bool removalPending() {
    if (c_.o.removalSignal.empty() || removed_) return false;
    if (testsupport::fileExists(c_.o.removalSignal + "/removed")) {
      removed_ = true;
      return false;
    }
    return std::chrono::steady_clock::now() < removalDeadline_;
  }

  void thread(int index) {
    const Module& m = c_.m;
    // Rounds count those that reach the token; while it is away, a thread waits for it (boundedly).
    for (int round = 0, absent = 0; (round < c_.o.rounds || removalPending()) && absent < 2000;) {
      const auto slot = this->slot();
      if (!slot) {
        ++absent;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ++round;
      const bool rw = (index + round) % 2 == 1;
      CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
      if (!allowed("C_OpenSession", m->C_OpenSession(*slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0),
                                                     nullptr, nullptr, &h)))
        continue;
      const bool checked = hold(h);

      CK_SESSION_INFO info;
      if (allowed("C_GetSessionInfo", m->C_GetSessionInfo(h, &info)) && checked &&
          (info.slotID != *slot || bool(info.flags & CKF_RW_SESSION) != rw))
        mixed(h);
      CK_TOKEN_INFO token;
      allowed("C_GetTokenInfo", m->C_GetTokenInfo(*slot, &token));
      if (!c_.o.pin.empty())
        allowed("C_Login", login(m, h, CKU_USER, c_.o.pin), {CKR_USER_ALREADY_LOGGED_IN});

      CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
      if (find_) search(h, key);
      // Another thread's logout may end this thread's access to the key at any point.
      if (signer_ && key != CK_INVALID_HANDLE &&
          allowed("C_SignInit", signer_->init(m, h, key),
                  {CKR_USER_NOT_LOGGED_IN, CKR_KEY_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID})) {
        bool valid = false;
        std::string why;
        if (allowed("C_Sign", signer_->sign(m, h, valid, why),
                    {CKR_USER_NOT_LOGGED_IN, CKR_KEY_HANDLE_INVALID})) {
          r_.check(valid,
                   "a signature made while other threads worked does not verify with libcrypto: " + why);
          std::lock_guard<std::mutex> g(lock_);
          ++signatures_;
        }
      }
      if (round % 3 == 2) allowed("C_Logout", m->C_Logout(h), {CKR_USER_NOT_LOGGED_IN});
      drop(h);
      allowed("C_CloseSession", m->C_CloseSession(h));
    }
  }

  // One search in this thread's session: another thread's search must not show in it.
  void search(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE& key) {
    const Module& m = c_.m;
    Template t;
    t.add(CKA_CLASS, CKO_PRIVATE_KEY);
    if (signer_ && !signer_->key.id.empty()) t.add(CKA_ID, signer_->key.id);
    if (!allowed("C_FindObjectsInit", m->C_FindObjectsInit(h, t.data(), t.size()))) return;
    CK_OBJECT_HANDLE found[8];
    CK_ULONG n = 0;
    if (allowed("C_FindObjects", m->C_FindObjects(h, found, 8, &n)) && n > 0 && n <= 8) {
      r_.check(found[0] != CK_INVALID_HANDLE, "C_FindObjects returned handle 0");
      key = found[0];
    }
    allowed("C_FindObjectsFinal", m->C_FindObjectsFinal(h));
  }

  Context& c_;
  Rule& r_;
  const std::optional<SharedSigner>& signer_;
  bool find_ = false;
  mutable std::mutex lock_;
  std::set<CK_SESSION_HANDLE> open_, ever_;
  std::map<std::string, std::map<CK_RV, long>> tally_;
  std::map<std::string, std::pair<std::string, long>> tolerated_;  // what -> (why, how often)
  long signatures_ = 0;
  std::atomic<bool> removed_{false};
  std::chrono::steady_clock::time_point removalDeadline_;
};

// Runs the threads once start() has returned.
void threadsRule(Context& c, int threads, const std::function<void()>& start) {
  start();
  std::optional<SharedSigner> signer;
  // The signing key is looked up once; a module that fails now and then under load gets a few tries.
  for (int attempt = 0; attempt < 5 && !signer && !c.o.pin.empty(); ++attempt) {
    Session s(c.m, c.slot, false);
    if (s.ok() && login(c.m, s, CKU_USER, c.o.pin) == CKR_OK) signer = sharedSigner(c, s);
  }
  std::string tally;
  std::vector<std::string> tolerated;
  c.report.rule("concurrency-threads",
                std::to_string(threads) + " threads open, log in, search, sign and close at once",
                [&](Rule& r) {
                  Hammer hammer(c, r, signer);
                  const std::string& removal = c.o.removalSignal;
                  if (!removal.empty()) testsupport::writeFile(removal + "/begin", "");
                  hammer.run(threads);
                  if (!removal.empty()) {
                    testsupport::writeFile(removal + "/end", "");
                    r.check(hammer.removed(), "the token was not removed while the threads ran (" + removal +
                                                  "/removed did not appear within 30 s)");
                  }
                  tally = hammer.tally();
                  tolerated = hammer.tolerated();
                });
  c.report.note("concurrency-threads", tally);
  for (const auto& line : tolerated) c.report.note("concurrency-threads", line);
}

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::vector<std::string> workerArgs(const Context& c, const std::string& self) {
  std::vector<std::string> argv = {self,         "--worker",
                                   "--module",   c.o.modulePath,
                                   "--expected", c.o.expectedPath,
                                   "--threads",  std::to_string(std::max(2, c.o.threads / 2)),
                                   "--rounds",   std::to_string(c.o.rounds)};
  if (c.o.token.slot)
    argv.insert(argv.end(), {"--slot", std::to_string(*c.o.token.slot)});
  else
    argv.insert(argv.end(), {"--token", c.o.token.label});
  if (c.o.removal) argv.push_back("--removal");
  return argv;
}

// The FAIL lines of a worker's output, or the end of its error output when it printed none.
std::string failuresOf(const testsupport::CommandResult& result) {
  std::istringstream in(result.out);
  std::string line, out;
  for (int n = 0; std::getline(in, line) && n < 5;)
    if (line.rfind("FAIL", 0) == 0) {
      out += "\n    " + line;
      ++n;
    }
  if (out.empty()) out = "\n    " + result.err.substr(result.err.size() > 800 ? result.err.size() - 800 : 0);
  return out;
}

}  // namespace

void runConcurrency(Context& c, const std::string& selfPath) {
  const CK_RV rv = c.m.initialize();
  if (rv != CKR_OK) return c.report.fatal("initialize", "C_Initialize returned " + rvName(rv));
  const auto slot = waitForToken(c);
  if (!slot) {
    c.m->C_Finalize(nullptr);
    return c.report.fatal("token", c.o.token.describe() + " is not present");
  }
  c.slot = *slot;

  // The worker processes run while this process's threads do, all let go at once.
  testsupport::TempDir gate("p11suite-gate");
  std::vector<testsupport::CommandResult> results(c.o.processes);
  std::atomic<int> ended{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < c.o.processes; ++i)
    workers.emplace_back([&, i] {
      auto argv = workerArgs(c, selfPath);
      argv.insert(argv.end(), {"--gate", gate.path(), "--gate-index", std::to_string(i)});
      results[i] = testsupport::runCommand(argv, c.o.pin + "\n");
      ++ended;
    });
  threadsRule(c, c.o.threads, [&] {
    waitUntil([&] {
      int ready = 0;
      for (int i = 0; i < c.o.processes; ++i)
        ready += testsupport::fileExists(gate.file("ready." + std::to_string(i)));
      return ready + ended >= c.o.processes;
    });
    testsupport::writeFile(gate.file("go"), "");
  });
  for (auto& w : workers) w.join();

  c.report.rule("concurrency-processes",
                std::to_string(c.o.processes) + " processes do the same at the same token at once",
                [&](Rule& r) {
                  if (c.o.processes == 0) return r.skip("no worker processes asked for");
                  for (size_t i = 0; i < results.size(); ++i)
                    r.check(results[i].exitCode == 0,
                            "worker process " + std::to_string(i + 1) + " ended with status " +
                                std::to_string(results[i].exitCode) + ":" + failuresOf(results[i]));
                });
  c.report.rule("concurrency-finalize", "C_Finalize after the threads are done",
                [&](Rule& r) { r.expectRv(c.m->C_Finalize(nullptr), CKR_OK, "C_Finalize"); });
}

int runConcurrencyWorker(Context& c) {
  const CK_RV rv = c.m.initialize();
  if (rv != CKR_OK) {
    c.report.fatal("initialize", "C_Initialize returned " + rvName(rv));
    return 1;
  }
  const auto slot = waitForToken(c);
  if (!slot) {
    c.report.fatal("token", c.o.token.describe() + " is not present");
    return 1;
  }
  c.slot = *slot;
  threadsRule(c, c.o.threads, [&] {
    if (c.o.gate.empty()) return;
    testsupport::writeFile(c.o.gate + "/ready." + std::to_string(c.o.gateIndex), "");
    waitUntil([&] { return testsupport::fileExists(c.o.gate + "/go"); });
  });
  const CK_RV fin = c.m->C_Finalize(nullptr);
  if (fin != CKR_OK) c.report.fatal("concurrency-finalize", "C_Finalize returned " + rvName(fin));
  return c.report.failures() ? 1 : 0;
}

}  // namespace p11suite
