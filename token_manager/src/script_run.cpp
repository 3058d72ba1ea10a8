/*
 * Turns a text script into calls on a HeadlessView and a TokenManager. Every line is first parsed
 * into a Step and checked against Limits read from the started manager; only when none was refused
 * do the steps run, in script order. Answers, files and form inputs are queued in the view ahead
 * of the command that asks for them, while selections and commands go to the manager at once.
 * Whatever the outcome, a script that could be opened ends with the view's messages, then the
 * collected dumps, appended to the transcript.
 */
#include "script_run.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "headless_view.h"
#include "manager.h"

namespace tokman {

namespace {

// Keeps a message on one transcript line: "a\r\nb" becomes a\r\nb with the breaks spelled out. A
// backslash already in the text is copied unchanged.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Reads the view's fields directly, so the caller wraps it in manager.inspect. The admin buttons
// appear only in admin mode, which keeps user-mode transcripts free of them.
std::string dump(const HeadlessView& v) {
  std::ostringstream o;
  for (size_t i = 0; i < v.tokens.size(); ++i)
    o << "token " << i << " " << v.tokens[i].name << " | " << v.tokens[i].status << "\n";
  for (const auto& [name, value] : v.info) o << "info " << name << " " << value << "\n";
  for (int b : kUserButtons)
    o << "button " << b << (v.buttonEnabled(b) ? " on " : " off ") << v.buttonText(b) << "\n";
  if (v.admin)
    for (int b : kAdminButtons)
      o << "button " << b << (v.buttonEnabled(b) ? " on " : " off ") << v.buttonText(b) << "\n";
  for (const auto& row : v.objects) {
    o << "object";
    // The first column follows a space and the later ones a bar, so the columns a and b give
    // "object a | b".
    for (size_t c = 0; c < row.size(); ++c) o << (c ? " | " : " ") << row[c];
    o << "\n";
  }
  return o.str();
}

// A whole-word integer; false for anything else ("12x", "", "+3").
bool integerOf(const std::string& word, int& value) {
  if (word.empty() || word[0] == '+') return false;
  const char* end = word.data() + word.size();
  // "-1" passes, so callers that need a row or a count test the sign themselves. A number too
  // large for int sets ec, and "12x" stops before end; both are refused, though "12x" has already
  // stored 12 in value.
  auto [p, ec] = std::from_chars(word.data(), end, value);
  return ec == std::errc() && p == end;
}

// One script line, checked and ready to run.
struct Step {
  // Counted from 1, with blank and comment lines included, so it matches what an editor shows.
  int line = 0;
  std::string text;  // as written, for messages
  std::string verb;
  bool yes = false;
  // Left empty for "file cancel", which the view hands on as a cancelled chooser.
  std::optional<std::string> file;
  FormInput form;
  int number = 0;         // select: the row; command: the button
  std::vector<int> rows;  // objects
};

// What a script line may name: known once the program has started.
struct Limits {
  // Taken once before parsing; a select line is checked against this count and not again when it
  // runs.
  int tokenRows = 0;
  bool admin = false;
};

// Only the text of the unknown-command message. A new verb needs its own branch in parseLine and
// in runScript as well as a place here.
const char* const kVerbs = "answer, file, form, select, objects, command, open-object, wait-events, dump";

bool isButton(int id, const int* first, const int* last) { return std::find(first, last, id) != last; }

// Checks a line and fills step; false with the reason in why.
bool parseLine(std::istringstream& words, const Limits& limits, Step& step, std::string& why) {
  std::vector<std::string> rest;
  // Moves the words left on the line into rest and refuses more than most. Too few words are for
  // the calling branch to notice.
  auto take = [&](size_t most) {
    for (std::string w; words >> w;) rest.push_back(w);
    if (rest.size() <= most) return true;
    why = "too many words after " + step.verb;
    return false;
  };
  const std::string& verb = step.verb;
  if (verb == "answer") {
    if (!take(1)) return false;
    // The comma operator stores the reason first and then returns false; the other refusals below
    // use the same form.
    if (rest.size() != 1 || (rest[0] != "yes" && rest[0] != "no")) return why = "give yes or no", false;
    step.yes = rest[0] == "yes";
  } else if (verb == "file") {
    std::string path;
    // Takes the rest of the line instead of one word, so a path may contain spaces. Blanks before
    // it are skipped and blanks after it stay part of the path.
    std::getline(words >> std::ws, path);
    if (path.empty()) return why = "give a path, or cancel", false;
    // The bare word cancel is reserved; a file of that name needs a form such as ./cancel.
    if (path != "cancel") step.file = path;
  } else if (verb == "form") {
    // No limit on the number of fields, so this call cannot fail and its result is not needed.
    take(SIZE_MAX);
    if (rest.empty()) return why = "give the button to press: ok, cancel or its id", false;
    int id = 0;
    if (rest[0] == "ok")
      step.form.button = kIdOk;
    else if (rest[0] == "cancel")
      step.form.button = kIdCancel;
    else if (integerOf(rest[0], id))
      step.form.button = id;
    else
      return why = "the button " + rest[0] + " is none of ok, cancel or an id", false;
    for (size_t i = 1; i < rest.size(); ++i) {
      const std::string& w = rest[i];
      const size_t eq = w.find('=');
      // "+12" checks box 12. "++3" is refused because integerOf accepts no plus sign of its own.
      if (w[0] == '+' && integerOf(w.substr(1), id)) {
        step.form.check.insert(id);
      } else if (eq != std::string::npos && integerOf(w.substr(0, eq), id)) {
        // Only the first equals sign separates: 12=a=b stores "a=b" under 12, and 12= stores an
        // empty text. Words are split at blanks, so a text cannot contain any.
        step.form.text[id] = w.substr(eq + 1);
      } else {
        return why = "the field " + w + " is neither <id>=<text> nor +<id>", false;
      }
    }
  } else if (verb == "select") {
    if (!take(1)) return false;
    if (rest.size() != 1 || !integerOf(rest[0], step.number)) return why = "give a row number", false;
    // With four token rows, -1 to 3 pass and 4 is refused.
    if (step.number < -1 || step.number >= limits.tokenRows)
      return why = "no token row " + rest[0] + " (rows 0 to " + std::to_string(limits.tokenRows - 1) +
                   ", or -1 for none)",
             false;
  } else if (verb == "objects") {
    if (!take(1)) return false;
    // Without a list rows stays empty, which clears the selection. "0,,2" is refused for its empty
    // piece, while "0,2," reads as 0 and 2. The upper bound waits until the step runs, because
    // earlier commands can change the object list.
    if (!rest.empty()) {
      std::istringstream list(rest[0]);
      for (std::string r; std::getline(list, r, ',');) {
        int row = 0;
        if (!integerOf(r, row) || row < 0) return why = "the row " + r + " is no row number", false;
        step.rows.push_back(row);
      }
    }
  } else if (verb == "command") {
    if (!take(1)) return false;
    if (rest.size() != 1 || !integerOf(rest[0], step.number)) return why = "give a button id", false;
    const int id = step.number;
    // Tested before the unknown-id case so that a real admin button gets the reason that tells how
    // to enable it.
    if (isButton(id, std::begin(kAdminButtons), std::end(kAdminButtons)) && !limits.admin)
      return why = "button " + rest[0] + " is an admin tool: start the program with the argument 1", false;
    if (!isButton(id, std::begin(kUserButtons), std::end(kUserButtons)) &&
        !isButton(id, std::begin(kAdminButtons), std::end(kAdminButtons)))
      return why = "no button " + rest[0] + " (101 to 108; 201 to 203 with the argument 1)", false;
  } else if (verb == "wait-events") {
    if (!take(1)) return false;
    if (rest.size() != 1 || !integerOf(rest[0], step.number) || step.number < 0)
      return why = "give a number of events", false;
  } else if (verb == "open-object" || verb == "dump") {
    if (!take(0)) return false;
  } else {
    why = std::string("no such command (") + kVerbs + ")";
    return false;
  }
  return true;
}

}  // namespace

std::string transcriptOfMessages(const HeadlessView& view) {
  std::string out;
  for (const auto& m : view.messages()) out += "message " + m.title + ": " + escaped(m.text) + "\n";
  return out;
}

ScriptResult runScript(const std::string& scriptPath, HeadlessView& view, TokenManager& manager,
                       std::string& transcript, std::vector<std::string>& refusals) {
  std::ifstream in(scriptPath);
  if (!in) return ScriptResult::Unreadable;
  Limits limits;
  // The event thread can change the view at the same time, so what the script needs from it is
  // read inside inspect, here and in the steps below.
  manager.inspect([&] {
    limits.tokenRows = static_cast<int>(view.tokens.size());
    limits.admin = manager.admin();
  });
  auto refuse = [&](const Step& step, const std::string& why) {
    refusals.push_back(scriptPath + ":" + std::to_string(step.line) + ": " + step.text + ": " + why);
  };

  // Every line is checked before any runs: a script with a bad line does nothing.
  std::vector<Step> steps;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // A script with CRLF line ends leaves a carriage return here, which would otherwise become the
    // last character of a file path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    Step step;
    // A blank line yields no verb, and the short circuit then keeps verb[0] from being read.
    if (!(words >> step.verb) || step.verb[0] == '#') continue;
    step.line = number;
    step.text = line.substr(line.find_first_not_of(" \t"));
    std::string why;
    // Parsing goes on after a bad line, so one run reports all of them.
    if (parseLine(words, limits, step, why))
      steps.push_back(std::move(step));
    else
      refuse(step, why);
  }

  std::string dumps;
  // refusals has to arrive empty: an entry already in it counts as a bad line and keeps the steps
  // from running.
  const bool badLines = !refusals.empty();
  bool stopped = false;
  for (size_t i = 0; i < steps.size() && !badLines && !stopped; ++i) {
    const Step& step = steps[i];
    // What the window would not let a user do stops the script: the lines after it count on it.
    std::string why;
    if (step.verb == "answer") {
      view.answers.push_back(step.yes);
    } else if (step.verb == "file") {
      view.files.push_back(step.file);
    } else if (step.verb == "form") {
      view.inputs.push_back(step.form);
    } else if (step.verb == "select") {
      // The view changes first, because the manager is only told that the selection changed.
      view.selectTokenRow(step.number);
      manager.tokenSelectionChanged();
    } else if (step.verb == "objects") {
      size_t shown = 0;
      manager.inspect([&] { shown = view.objects.size(); });
      // All rows must exist or the selection stays as it was. With 3 rows shown, "5,7" is refused
      // naming row 7, the last one that failed. The cast is sound because parseLine refused
      // negative rows.
      for (int row : step.rows)
        if (static_cast<size_t>(row) >= shown)
          why = "no object row " + std::to_string(row) + " (" + std::to_string(shown) + " shown)";
      if (why.empty()) {
        view.selectedObjects = step.rows;
        manager.objectSelectionChanged();
      }
    } else if (step.verb == "command") {
      bool on = false;
      std::string label;
      manager.inspect([&] {
        on = view.buttonEnabled(step.number);
        label = view.buttonText(step.number);
      });
      if (on)
        manager.command(step.number);
      else
        why = "the button \"" + label + "\" is off";
    } else if (step.verb == "open-object") {
      manager.objectDoubleClicked();
    } else if (step.verb == "wait-events") {
      if (!manager.waitEvents(static_cast<size_t>(step.number)))
        why = "only " + std::to_string(manager.eventsHandled()) + " token events came";
    } else if (step.verb == "dump") {
      manager.inspect([&] { dumps += dump(view); });
    }
    if (!why.empty()) {
      refuse(step, why + "; the lines after it were not run");
      stopped = true;
    }
  }
  // Messages come before all dumps, whatever their order in the script, and include those the view
  // already held when the run began.
  transcript += transcriptOfMessages(view) + dumps;
  return badLines || stopped ? ScriptResult::Refused : ScriptResult::Done;
}

}  // namespace tokman
