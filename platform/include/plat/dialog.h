// Modal dialogs and message boxes, shown to a person or answered from a script.
//
// A dialog is described (DialogSpec) and run modally (runDialog): its handlers are called on the
// caller's thread when it opens, when a button is pressed (or Enter is typed in its password field)
// and when the user asks to close it; they read and change the controls through DialogView and end
// the dialog with DialogView::close(). Nothing else runs on the thread meanwhile.
//
// Two implementations sit behind it. When plat::dialogScript() names a file, dialogs are answered
// from it and a transcript of what they showed is appended to "<script>.log". Otherwise the program's
// installed backend shows real windows (setDialogBackend); without one no dialog can be shown.
//
// Script lines, used in order across every dialog of the process ("#" starts a comment):
//   choose <n>        select the n-th line (from 0) of the dialog's list
//   choose-data <n>   select the line whose item data is n
//   pin <text>        type <text> into the password field (replacing what it holds)
//   press <name|id>   press a button by its name (DialogControl::name) or its control id
//   answer yes|no     answers the next question box (a question without one is answered "no")
// A warning box (showWarningBox) takes no script line.
// A dialog still open when the script runs out gets one close request with its questions answered
// "yes", and is then closed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

enum class ControlKind {
  Label,
  GroupBox,  // frames the controls that follow it, up to the next group box
  Button,
  DropDown,        // lines in the order they are added
  SortedDropDown,  // lines kept in case-insensitive text order
  PasswordEdit,
  TextPanel,  // multi-line, read-only, with a vertical scroll bar
};

struct DialogControl {
  int id = 0;
  ControlKind kind = ControlKind::Label;
  std::string text;  // UTF-8
  std::string name;  // for scripts ("login", "sign", ...)
  bool hidden = false;
  bool flat = false;
};

struct DialogSpec {
  std::string title;  // UTF-8
  bool rightToLeft = false;
  std::string fontFamily;
  int fontPointSize = 0;  // 0: the platform's
  std::vector<DialogControl> controls;
  int enterButton = 0;  // the button that Enter in the password field presses
};

// The open dialog, as its handlers see it. Ids are DialogControl ids; texts are UTF-8.
class DialogView {
 public:
  virtual ~DialogView() = default;
  virtual void setText(int id, const std::string& text) = 0;
  virtual std::string text(int id) const = 0;
  virtual void clearItems(int id) = 0;
  // Adds a line carrying data; returns its position (sorted lists insert in order).
  virtual int addItem(int id, const std::string& text, int data) = 0;
  virtual int itemCount(int id) const = 0;
  virtual std::string itemText(int id, int position) const = 0;
  virtual void selectItem(int id, int position) = 0;
  virtual int selectedPosition(int id) const = 0;  // -1: none
  virtual int selectedData(int id) const = 0;      // -1: none
  virtual void showControl(int id, bool visible) = 0;
  virtual void setFocus(int id) = 0;
  virtual void setBusy(bool busy) = 0;
  virtual void warning(const std::string& title, const std::string& text) = 0;
  virtual bool question(const std::string& title, const std::string& text) = 0;
  // Ends the dialog once the running handler returns.
  virtual void close() = 0;
};

struct DialogHandlers {
  std::function<void(DialogView&)> onInit;
  std::function<void(DialogView&, int id)> onCommand;
  std::function<void(DialogView&)> onCloseRequest;  // default: close
};

// A panel with one line of text shown while work goes on; it goes when the object is destroyed.
class WaitPanel {
 public:
  virtual ~WaitPanel() = default;
};

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual bool run(const DialogSpec& spec, const DialogHandlers& handlers) = 0;
  virtual std::unique_ptr<WaitPanel> wait(const DialogSpec& spec) = 0;
};

// The implementation that shows windows; the program installs it at start (none: dialogs fail).
void setDialogBackend(DialogBackend* backend);

// Runs the dialog until it closes. False when it cannot be shown.
bool runDialog(const DialogSpec& spec, const DialogHandlers& handlers);
// Shows a wait panel (the spec's first label is its text); null when it cannot be shown.
std::unique_ptr<WaitPanel> showWaitPanel(const DialogSpec& spec);

// A warning box with one OK button, modal for the whole session. Scripted runs append the line
// "message <title>: <text>" to the transcript. False when it cannot be shown.
bool showWarningBox(const std::string& title, const std::string& text);

// Where a line goes in a sorted list: after every line that compares lower or equal, ignoring case.
int sortedPosition(const std::vector<std::string>& lines, const std::string& text);

}  // namespace plat
