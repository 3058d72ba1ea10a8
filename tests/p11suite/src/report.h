// Verdicts of the suite's rules. Each rule has an id (what failure messages name, and what the
// expected file's [deviations] refers to) and a title; it passes, fails with messages, or is skipped
// with a reason. Output lines:
//   ok   <id>  <title>
//   FAIL <id>  <title>: <message>          (one line per message)
//   skip <id>  <title>: <reason>
//   known <id> <title>: <message> (deviation: <reason>)
//   note <id>  <text>
#pragma once
#include <p11-kit/pkcs11.h>

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace p11suite {

class Rule {
 public:
  // Records a failure; callable from several threads.
  void fail(const std::string& message);
  // Fails unless cond holds; returns cond.
  bool check(bool cond, const std::string& message);
  // Fails unless got == want: "<call> returned <got>, expected <want>".
  bool expectRv(CK_RV got, CK_RV want, const std::string& call);
  // Marks the rule skipped (unless it has failed already).
  void skip(const std::string& reason);
  bool failed() const;
  std::vector<std::string> messages() const;

 private:
  friend class Report;
  mutable std::mutex lock_;
  std::vector<std::string> failures_;
  std::string skipped_;
};

class Report {
 public:
  Report(std::ostream& out, std::map<std::string, std::string> deviations);

  // Runs one rule and prints its verdict; returns false when it failed.
  bool rule(const std::string& id, const std::string& title, const std::function<void(Rule&)>& body);
  void skip(const std::string& id, const std::string& title, const std::string& reason);
  // A line of information under a rule (what a run did), not a verdict.
  void note(const std::string& id, const std::string& text);
  // A failure outside any rule (the module cannot be loaded, the token is not there).
  void fatal(const std::string& id, const std::string& message);

  int failures() const { return failed_; }
  // "p11suite: N rules, F failed, S skipped, K known deviations".
  void summary();

 private:
  std::ostream& out_;
  std::map<std::string, std::string> deviations_;
  int rules_ = 0, failed_ = 0, skipped_ = 0, known_ = 0;
};

}  // namespace p11suite
