/*
 * Runs each rule's body on a fresh Rule, then turns the messages and skip reason it gathered into
 * printed lines and counts. Messages outrank a skip, and a skip outranks the lookup for an
 * outdated deviation. Rule locks its own state because a body may use several threads; Report's
 * counters and stream have no lock, so its methods must not overlap. The counts add up until
 * summary() prints them.
 */
#include "report.h"

#include "names.h"

namespace p11suite {

void Rule::fail(const std::string& message) {
  std::lock_guard<std::mutex> g(lock_);
  // A fault repeated in a loop says nothing more after a few lines.
  if (failures_.size() < 20) failures_.push_back(message);
}

// Takes no lock itself: fail() locks the non-recursive mutex, so holding it here would deadlock.
bool Rule::check(bool cond, const std::string& message) {
  if (!cond) fail(message);
  return cond;
}

bool Rule::expectRv(CK_RV got, CK_RV want, const std::string& call) {
  return check(got == want, call + " returned " + rvName(got) + ", expected " + rvName(want));
}

void Rule::skip(const std::string& reason) {
  std::lock_guard<std::mutex> g(lock_);
  skipped_ = reason;
}

bool Rule::failed() const {
  std::lock_guard<std::mutex> g(lock_);
  return !failures_.empty();
}

std::vector<std::string> Rule::messages() const {
  std::lock_guard<std::mutex> g(lock_);
  return failures_;
}

Report::Report(std::ostream& out, std::map<std::string, std::string> deviations)
    : out_(out), deviations_(std::move(deviations)) {}

bool Report::rule(const std::string& id, const std::string& title, const std::function<void(Rule&)>& body) {
  Rule r;
  try {
    // The body must join its threads before returning, since r is local and skipped_ is read below
    // without the lock.
    body(r);
  } catch (const std::exception& e) {
    // Becomes one more message, so earlier failures are kept and later rules still run.
    r.fail(std::string("stopped: ") + e.what());
  }
  ++rules_;
  const auto deviation = deviations_.find(id);
  const auto messages = r.messages();
  if (!messages.empty()) {
    if (deviation != deviations_.end()) {
      // Counted once per rule: three messages print three lines but add one.
      ++known_;
      for (const auto& m : messages)
        out_ << "known " << id << "  " << title << ": " << m << " (deviation: " << deviation->second << ")\n";
    } else {
      ++failed_;
      for (const auto& m : messages) out_ << "FAIL " << id << "  " << title << ": " << m << "\n";
    }
  } else if (!r.skipped_.empty()) {
    ++skipped_;
    out_ << "skip " << id << "  " << title << ": " << r.skipped_ << "\n";
  } else if (deviation != deviations_.end()) {
    // An expected file that excuses a rule the module keeps is out of date.
    ++failed_;
    out_ << "FAIL " << id << "  " << title << ": passes, but the expected file lists it as a deviation\n";
  } else {
    out_ << "ok   " << id << "  " << title << "\n";
  }
  out_.flush();
  return messages.empty() || deviation != deviations_.end();
}

void Report::skip(const std::string& id, const std::string& title, const std::string& reason) {
  // Goes through rule() so that the skip also counts as a rule.
  rule(id, title, [&](Rule& r) { r.skip(reason); });
}

void Report::note(const std::string& id, const std::string& text) {
  out_ << "note " << id << "  " << text << "\n";
  out_.flush();
}

void Report::fatal(const std::string& id, const std::string& message) {
  // Leaves rules_ alone, so a run stopped early can report 0 rules, 1 failed.
  ++failed_;
  out_ << "FAIL " << id << "  " << message << "\n";
  out_.flush();
}

void Report::summary() {
  out_ << "p11suite: " << rules_ << " rules, " << failed_ << " failed, " << skipped_ << " skipped, " << known_
       << " known deviations\n";
  out_.flush();
}

}  // namespace p11suite
