// p11suite: checks a PKCS#11 module against the standard's contract and against a file of expected
// results, from one thread and from several threads and processes at once.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "suite.h"

namespace {

const char kUsage[] =
    "usage: p11suite --module <path> (--token <label> | --slot <id>) --expected <file>\n"
    "                [--pin-file <file>] [--so-pin-file <file>] [--only conformance|concurrency|core]\n"
    "                [--core <core library>] [--threads <n>] [--processes <n>] [--rounds <n>]\n"
    "                [--removal [--removal-signal <folder>]]\n"
    "\n"
    "Checks a PKCS#11 module against the standard's contract and the expected results in the file.\n"
    "  --pin-file, --so-pin-file  files whose first line is the user or security officer PIN (PINs are\n"
    "                             never taken on the command line, where the process list shows them)\n"
    "  --only       run one part (default: conformance and concurrency, and core with --core)\n"
    "  --core       also bind the module through this core library (kmtvxe.so) in a fresh process\n"
    "  --threads, --processes, --rounds  size of the concurrency part (default 6, 3, 30)\n"
    "  --removal    the token may be removed and re-attached while the concurrency part runs\n"
    "  --removal-signal  the concurrency part writes <folder>/begin when its threads start and\n"
    "               <folder>/end when they are done; its threads go on until <folder>/removed exists\n"
    "               (whoever removes the token writes it once the token is back)\n"
    "Exit status: 0 every rule passed, 1 a rule failed, 2 the arguments or files are wrong.\n";

// Worker and CoreChild are picked by --worker and --core-child, two switches the usage text leaves
// out. Both take the PIN from standard input instead of a file, but only Worker goes on to load
// the expected results.
enum class Mode { Suite, Worker, CoreChild };

// Hands back exit status 2, so a caller in main can end the run with "return usage(...)". An empty
// problem prints the usage text alone.
int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "p11suite: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

// The first line of the file; false with the reason in why.
bool readPin(const std::string& path, std::string& pin, std::string& why) {
  // Text without a newline makes find return npos, so substr takes it whole. With Windows line
  // ends, "1234\r\n" is cut to "1234\r" and the carriage return is then dropped, since it would
  // otherwise be sent to the token as part of the PIN.
  std::string text;
  if (!p11suite::readRegularFile(path, text, why)) return false;
  pin = text.substr(0, text.find('\n'));
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  if (pin.empty()) why = "its first line is empty";
  return !pin.empty();
}

// Accepts min to 1000 and leaves out untouched on failure. Text such as "12x" fails because strtol
// stops at the x; empty text needs its own test, since there end already points at the terminator.
// A number too large for long comes back as LONG_MAX and fails the upper bound.
bool number(const std::string& text, int& out, int min) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min || v > 1000) return false;
  out = static_cast<int>(v);
  return true;
}

std::string selfPath() {
  // readlink adds no terminating NUL, so the string is built from the returned length. If the link
  // can't be read, the bare program name stands in for the path.
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "p11suite";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace p11suite;
  Options o;
  Mode mode = Mode::Suite;
  std::string only, pinFile, soPinFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it. When a switch comes last, this returns false,
    // every later comparison fails too, and the chain ends in the "unknown or incomplete argument"
    // branch.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--module" && value(o.modulePath)) {
    } else if (a == "--expected" && value(o.expectedPath)) {
    } else if (a == "--token" && value(o.token.label)) {
    } else if (a == "--slot" && value(v)) {
      char* end = nullptr;
      // Base 0 lets the slot be written in decimal or in hexadecimal: "31" and "0x1f" name the
      // same one.
      unsigned long slot = std::strtoul(v.c_str(), &end, 0);
      if (v.empty() || *end != '\0') return usage("--slot takes a number: " + v);
      o.token.slot = slot;
    } else if (a == "--pin-file" && value(pinFile)) {
    } else if (a == "--so-pin-file" && value(soPinFile)) {
    } else if (a == "--only" && value(only)) {
      if (only != "conformance" && only != "concurrency" && only != "core")
        return usage("unknown part: " + only);
    } else if (a == "--core" && value(o.coreLibrary)) {
    } else if (a == "--threads" && value(v)) {
      if (!number(v, o.threads, 1)) return usage("--threads takes 1 to 1000");
    } else if (a == "--processes" && value(v)) {
      if (!number(v, o.processes, 0)) return usage("--processes takes 0 to 1000");
    } else if (a == "--rounds" && value(v)) {
      if (!number(v, o.rounds, 1)) return usage("--rounds takes 1 to 1000");
    } else if (a == "--removal") {
      o.removal = true;
    } else if (a == "--removal-signal" && value(o.removalSignal)) {
    } else if (a == "--gate" && value(o.gate)) {
    } else if (a == "--gate-index" && value(v)) {
      if (!number(v, o.gateIndex, 0)) return usage("--gate-index takes 0 to 1000");
    } else if (a == "--worker") {
      mode = Mode::Worker;
    } else if (a == "--core-child") {
      mode = Mode::CoreChild;
    } else {
      return usage("unknown or incomplete argument: " + a);
    }
  }
  if (o.modulePath.empty()) return usage("--module is required");
  // Both sides are true when neither is given and both false when both are, so equality means a
  // wrong count. The slot is tested for presence, not value, so --slot 0 is accepted.
  if (o.token.label.empty() == !o.token.slot) return usage("give one of --token and --slot");

  // Worker processes take the user PIN on standard input.
  if (mode != Mode::Suite) {
    // This reads one line before anything else is checked, so the parent has to supply it even if
    // the PIN is empty. A core child leaves right after and needs no --expected.
    std::getline(std::cin, o.pin);
    if (mode == Mode::CoreChild) return runCoreBindingChild(o);
  } else {
    std::string why;
    if (!pinFile.empty() && !readPin(pinFile, o.pin, why))
      return usage("cannot read a PIN from " + pinFile + ": " + why);
    if (!soPinFile.empty() && !readPin(soPinFile, o.soPin, why))
      return usage("cannot read a PIN from " + soPinFile + ": " + why);
  }
  if (o.expectedPath.empty()) return usage("--expected is required");
  if (!o.removalSignal.empty() && !o.removal) return usage("--removal-signal needs --removal");
  if (only == "core" && o.coreLibrary.empty()) return usage("--only core needs --core");
  o.conformance = only.empty() || only == "conformance";
  o.concurrency = only.empty() || only == "concurrency";
  // Giving --core is enough to run this part in a default run, but --only conformance or --only
  // concurrency still switches it off.
  const bool core = !o.coreLibrary.empty() && (only.empty() || only == "core");

  Expected expected;
  std::string error;
  if (!loadExpected(o.expectedPath, expected, error)) return usage(error);
  // The report is built before the module is opened, so that a load failure can go through it.
  // That failure exits with 1, as a failed rule does, while a bad expected file exits with 2.
  Report report(std::cout, expected.deviations);
  Module module;
  if (!module.open(o.modulePath, error)) {
    report.fatal("load", error);
    return 1;
  }
  Context c{module, expected, o, report};
  // A worker leaves before the heading and summary are printed, and its exit status is whatever
  // the worker run returns.
  if (mode == Mode::Worker) return runConcurrencyWorker(c);

  std::cout << "p11suite: " << o.modulePath << ", " << o.token.describe() << ", expected " << o.expectedPath
            << "\n";
  // The parts share one context, so their results add up in the same report, and the exit status
  // below covers them together.
  if (o.conformance) runConformance(c);
  if (o.concurrency) runConcurrency(c, selfPath());
  if (core) runCoreBinding(c, selfPath());
  report.summary();
  return report.failures() ? 1 : 0;
}
