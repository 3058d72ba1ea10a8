/*
 * Runs dialogs either from a script file of prepared answers or through the DialogBackend
 * registered with setDialogBackend. A non-empty dialogScript() takes precedence, and the backend
 * is then not asked. In script mode runScripted turns script lines into actions on a ScriptedView,
 * calls the DialogHandlers the backend would otherwise get, and appends what happens to a log next
 * to the script. The script and its read position are one static object, so successive dialogs
 * consume a single stream of lines in the order they run.
 */
#include "plat/dialog.h"

#include <errno.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "plat/settings.h"

namespace plat {
namespace {

// Nothing here deletes it, so whoever sets it keeps ownership; null means that no dialog can be
// shown without a script.
DialogBackend* gBackend = nullptr;

struct Script {
  std::string path;
  std::vector<std::string> lines;
  size_t next = 0;
};

// Loads the file when dialogScript() differs from the path held; the same path keeps its lines and
// position, so edits made during the run go unseen. A reload assigns into the static object, so
// references held by callers stay valid while next returns to 0.
Script& script() {
  static Script s;
  std::string path = dialogScript();
  if (s.path != path) {
    s = Script();
    // Stored before the file is opened, so an unreadable script is reported once and then acts as
    // an empty one.
    s.path = path;
    std::ifstream in(path);
    if (!in && !path.empty())
      std::fprintf(stderr,
                   "%s: the dialog script %s (VELMORIN_DIALOG_SCRIPT) cannot be read (%s): every dialog is "
                   "closed unanswered\n",
                   program_invocation_short_name, path.c_str(), std::strerror(errno));
    std::string line;
    while (std::getline(in, line)) {
      // getline removes only the newline; without this a script with CRLF line ends would give
      // "yes\r", which is not "yes".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t b = line.find_first_not_of(" \t");
      // Blank and comment lines never reach the queue, so they don't count as steps. Leading
      // blanks are cut but trailing ones stay part of the argument.
      if (b == std::string::npos || line[b] == '#') continue;
      s.lines.push_back(line.substr(b));
    }
  }
  return s;
}

// The stream is a temporary, closed at the end of the statement, so each line has been handed to
// the system before the next handler runs.
void transcript(const std::string& line) {
  std::ofstream(script().path + ".log", std::ios::app) << line << "\n";
}

// Negative, zero or positive as in strcmp. When one text is a prefix of the other the shorter
// comes first: "ab" against "ABC" gives 2 - 3 = -1.
int compareNoCase(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7F.
    int x = std::tolower(static_cast<unsigned char>(a[i])),
        y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x - y;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

// A dialog answered from the script: its controls are plain values.
class ScriptedView : public DialogView {
 public:
  explicit ScriptedView(const DialogSpec& spec) : spec_(spec) {
    for (const auto& c : spec.controls) {
      texts_[c.id] = c.text;
      kinds_[c.id] = c.kind;
    }
  }
  void setText(int id, const std::string& text) override { texts_[id] = text; }
  std::string text(int id) const override {
    auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
  }
  void clearItems(int id) override {
    lists_[id].clear();
    selected_[id] = -1;
  }
  int addItem(int id, const std::string& text, int data) override {
    auto& l = lists_[id];
    int pos = static_cast<int>(l.size());
    // Only a sorted list chooses its own position; other kinds append.
    if (kinds_[id] == ControlKind::SortedDropDown) {
      std::vector<std::string> lines;
      for (auto& e : l) lines.push_back(e.first);
      pos = sortedPosition(lines, text);
    }
    l.insert(l.begin() + pos, {text, data});
    int& sel = selected_[id];
    if (sel >= pos) ++sel;
    return pos;
  }
  int itemCount(int id) const override {
    auto it = lists_.find(id);
    return it == lists_.end() ? 0 : static_cast<int>(it->second.size());
  }
  std::string itemText(int id, int pos) const override {
    auto it = lists_.find(id);
    if (it == lists_.end() || pos < 0 || pos >= static_cast<int>(it->second.size())) return {};
    return it->second[pos].first;
  }
  // A position past the end clears the selection instead of pointing outside the list, which
  // selectedData relies on when it indexes without a check.
  void selectItem(int id, int pos) override { selected_[id] = pos < itemCount(id) ? pos : -1; }
  int selectedPosition(int id) const override {
    auto it = selected_.find(id);
    return it == selected_.end() ? -1 : it->second;
  }
  int selectedData(int id) const override {
    int pos = selectedPosition(id);
    return pos < 0 ? -1 : lists_.at(id)[pos].second;
  }
  void showControl(int, bool) override {}
  void setFocus(int) override {}
  void setBusy(bool) override {}
  void warning(const std::string& title, const std::string& text) override {
    transcript("warning " + title + ": " + text);
  }
  // Takes the next script line only if it is an "answer" line; otherwise the line stays for
  // runScripted and the reply is no. Thus an answer must directly follow the step that raises the
  // question.
  bool question(const std::string& title, const std::string& text) override {
    bool yes = answerAll_;
    Script& s = script();
    if (!answerAll_ && s.next < s.lines.size() && s.lines[s.next].rfind("answer ", 0) == 0)
      yes = s.lines[s.next++].substr(7) == "yes";
    transcript("question " + title + ": " + text + " -> " + (yes ? "yes" : "no"));
    return yes;
  }
  void close() override { closed_ = true; }

  bool closed() const { return closed_; }
  // Set once the script has run out: questions then get yes without reading a line, so that a
  // confirmation asked on closing doesn't hold the dialog open.
  bool answerAll_ = false;

  // The first control of a kind.
  int first(ControlKind a, ControlKind b) const {
    for (const auto& c : spec_.controls)
      if (c.kind == a || c.kind == b) return c.id;
    return -1;
  }
  // Matches a button's name or its id in decimal, so a script can say "press ok" or "press 2"; -1
  // if neither fits.
  int button(const std::string& nameOrId) const {
    for (const auto& c : spec_.controls)
      if (c.kind == ControlKind::Button && (c.name == nameOrId || std::to_string(c.id) == nameOrId))
        return c.id;
    return -1;
  }
  void dumpLists() const {
    for (const auto& [id, l] : lists_)
      for (size_t i = 0; i < l.size(); ++i)
        transcript("line " + std::to_string(i) + (selectedPosition(id) == static_cast<int>(i) ? " * " : " ") +
                   l[i].first);
  }

 private:
  // A reference, not a copy: the spec must outlive the view.
  const DialogSpec& spec_;
  std::map<int, std::string> texts_;
  std::map<int, ControlKind> kinds_;
  std::map<int, std::vector<std::pair<std::string, int>>> lists_;
  std::map<int, int> selected_;
  bool closed_ = false;
};

// With a handler set, closing is its decision: unless it calls close() the view stays open.
void requestClose(ScriptedView& view, const DialogHandlers& h) {
  if (h.onCloseRequest)
    h.onCloseRequest(view);
  else
    view.close();
}

// Lists are logged after onInit, which may fill them, and again after each press that leaves the
// dialog open. Returns true even when the script ran out, since the dialog did run.
bool runScripted(const DialogSpec& spec, const DialogHandlers& h) {
  ScriptedView view(spec);
  transcript("open " + spec.title + (spec.rightToLeft ? " (rtl)" : ""));
  if (h.onInit) h.onInit(view);
  view.dumpLists();
  Script& s = script();
  // The first list and first PIN field are the targets of "choose" and "pin". Without such a
  // control the index is -1 and the verb is logged as unknown.
  const int list = view.first(ControlKind::DropDown, ControlKind::SortedDropDown);
  const int pin = view.first(ControlKind::PasswordEdit, ControlKind::PasswordEdit);
  while (!view.closed()) {
    if (s.next >= s.lines.size()) {
      transcript("script ended");
      view.answerAll_ = true;
      requestClose(view, h);
      // Leaves the loop even if the handler kept the view open; with no lines left, going on would
      // never end.
      break;
    }
    std::string line = s.lines[s.next++];
    size_t sp = line.find(' ');
    // "press ok" splits into "press" and "ok". Without a space sp is npos, so the verb is the
    // whole line and the argument is empty.
    std::string verb = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (verb == "choose" && list >= 0) {
      view.selectItem(list, std::atoi(arg.c_str()));
      transcript("choose " + view.itemText(list, view.selectedPosition(list)));
    } else if (verb == "choose-data" && list >= 0) {
      int data = std::atoi(arg.c_str());
      // Data is readable only through the selection, so each line is selected in turn and
      // compared. Resetting to -1 after a mismatch leaves nothing selected when no line carries
      // the value.
      for (int i = 0; i < view.itemCount(list); ++i) {
        view.selectItem(list, i);
        if (view.selectedData(list) == data) break;
        view.selectItem(list, -1);
      }
      transcript("choose " + view.itemText(list, view.selectedPosition(list)));
    } else if (verb == "pin" && pin >= 0) {
      view.setText(pin, arg);
      transcript("pin typed");
    } else if (verb == "press") {
      int id = view.button(arg);
      transcript("press " + arg);
      if (id >= 0 && h.onCommand) h.onCommand(view, id);
      if (!view.closed()) view.dumpLists();
    } else if (verb == "answer") {
      // An answer that no question picked up is logged and dropped, so it can't reply to a later
      // question.
      transcript("unused " + line);
    } else {
      transcript("unknown " + line);
    }
  }
  transcript("closed " + spec.title);
  return true;
}

class ScriptedWait : public WaitPanel {
 public:
  explicit ScriptedWait(const std::string& text) { transcript("wait " + text); }
};

}  // namespace

void setDialogBackend(DialogBackend* backend) { gBackend = backend; }

namespace {

// Said for each dialog that cannot be shown: the request that asked for it fails.
void sayNoBackend() {
  std::fprintf(
      stderr,
      "%s: no dialog can be shown: this program has no windows; set VELMORIN_DIALOG_SCRIPT to a file "
      "of prepared answers\n",
      program_invocation_short_name);
}

}  // namespace

// False means that the dialog wasn't shown or that the backend reported failure.
bool runDialog(const DialogSpec& spec, const DialogHandlers& handlers) {
  if (!dialogScript().empty()) return runScripted(spec, handlers);
  if (!gBackend) sayNoBackend();
  return gBackend && gBackend->run(spec, handlers);
}

// In script mode the text of the first label stands for the panel. Without a script or backend the
// result is null, so callers must check it.
std::unique_ptr<WaitPanel> showWaitPanel(const DialogSpec& spec) {
  if (!dialogScript().empty()) {
    std::string text;
    for (const auto& c : spec.controls)
      if (c.kind == ControlKind::Label) {
        text = c.text;
        break;
      }
    return std::make_unique<ScriptedWait>(text);
  }
  if (!gBackend) sayNoBackend();
  return gBackend ? gBackend->wait(spec) : nullptr;
}

// The script branch consumes no script line, so a warning box needs no "press" step. Otherwise a
// small dialog is built whose single button closes it.
bool showWarningBox(const std::string& title, const std::string& text) {
  if (!dialogScript().empty()) {
    transcript("message " + title + ": " + text);
    return true;
  }
  DialogSpec spec;
  spec.title = title;
  spec.controls.push_back({1, ControlKind::Label, text, "", false, false});
  spec.controls.push_back({2, ControlKind::Button, "OK", "ok", false, false});
  DialogHandlers h;
  h.onCommand = [](DialogView& v, int) { v.close(); };
  return gBackend && gBackend->run(spec, h);
}

// Index after the last line that sorts at or before the text, so equal texts keep their order of
// insertion: "BETA" into {"alpha", "beta", "gamma"} gives 2. The lines must already be sorted by
// compareNoCase.
int sortedPosition(const std::vector<std::string>& lines, const std::string& text) {
  int pos = 0;
  while (pos < static_cast<int>(lines.size()) && compareNoCase(lines[pos], text) <= 0) ++pos;
  return pos;
}

}  // namespace plat
