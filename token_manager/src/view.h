// What the token manager's logic asks of its window: the token, information and object lists, the
// buttons, message boxes, modal forms and file choosers. The program drives a ManagerView; a window
// toolkit or the headless view (tests, scripted runs) implements it. Every call comes from the window
// thread, or from a thread that the window thread waits for.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tokman {

// Commands of the main window: the ids of the buttons that send them.
enum Command : int {
  kCmdLogin = 101,
  kCmdSetDefaultPin = 102,
  kCmdChangePin = 103,
  kCmdDisplayObjects = 104,
  kCmdDelete = 105,
  kCmdImport = 106,
  kCmdExport = 107,
  kCmdGenerateCsr = 108,
  kCmdClearToken = 201,
  kCmdUnblockPin = 202,
  kCmdChangeSoPin = 203,
};

// The eight buttons of every mode, and the three of admin mode.
extern const int kUserButtons[8];
extern const int kAdminButtons[3];
// The text a button is created with; empty for an id that is no button.
std::string buttonLabel(int command);

enum class Icon { Error, Warning, Information };

// Buttons of every form.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

enum class FieldKind { Password, Text, Check, Choice, Static };

// A control of a form, for windows that draw it; headless runs ignore it.
struct FormField {
  FormField(int i, FieldKind k, std::string l, std::vector<std::string> c = {})
      : id(i), kind(k), label(std::move(l)), choices(std::move(c)) {}
  int id;
  FieldKind kind;
  std::string label;
  std::vector<std::string> choices;  // Choice: its lines
};

// A modal form: its resource id, the texts of its boxes and which check boxes are checked. The form's
// handler reads them, may change them (an emptied PIN box, the focus) and ends the form.
struct Form {
  int resource = 0;
  std::string caption;
  std::vector<FormField> fields;
  std::string okText = "OK";
  std::map<int, std::string> text;
  std::set<int> checked;
  std::set<int> disabled;
  int focus = 0;
  bool ended = false;

  const std::string& value(int id) { return text[id]; }
  bool isChecked(int id) const { return checked.count(id) != 0; }
  void end() { ended = true; }
  // Overwrites every text: forms hold PINs and passwords.
  void wipe();
};

struct FormHandlers {
  std::function<void(Form&)> onOpen;
  // A button pressed (kIdOk, kIdCancel or another button); Cancel and the close box send kIdCancel.
  std::function<void(Form&, int button)> onButton;
};

struct FileDialogSpec {
  std::string filterName;  // "PEM file (*.pem)"
  std::string pattern;     // "*.pem"
  std::string defaultExtension;
  std::string proposedName;
};

class ManagerView {
 public:
  virtual ~ManagerView() = default;

  virtual void setTitle(const std::string& title) = 0;
  virtual void setAdminMode(bool admin) = 0;

  // Token list: one row per slot; columns "Token Name" and "Login status".
  virtual void insertTokenRow(int row, const std::string& name, const std::string& status) = 0;
  virtual void setTokenName(int row, const std::string& name) = 0;
  virtual void setTokenStatus(int row, const std::string& status) = 0;
  virtual void selectTokenRow(int row) = 0;  // -1: none; also gives the row the focus
  virtual int selectedTokenRow() const = 0;
  virtual void setTokenListEnabled(bool on) = 0;

  // Information list: (name, value) rows; an empty list clears it.
  virtual void setInfoRows(const std::vector<std::pair<std::string, std::string>>& rows) = 0;

  virtual void setButtonEnabled(int command, bool on) = 0;
  virtual bool buttonEnabled(int command) const = 0;
  virtual void setButtonText(int command, const std::string& text) = 0;
  virtual std::string buttonText(int command) const = 0;

  // Object list: rows of eight column texts; several rows may be selected.
  virtual void clearObjects() = 0;
  virtual void addObjectRow(const std::vector<std::string>& columns) = 0;
  virtual std::vector<int> selectedObjectRows() const = 0;
  virtual std::string objectText(int row, int column) const = 0;
  virtual void setObjectListEnabled(bool on) = 0;

  virtual void setBusy(bool busy) = 0;  // the wait cursor

  virtual void message(const std::string& title, const std::string& text, Icon icon) = 0;
  virtual bool question(const std::string& title, const std::string& text) = 0;  // Yes / No

  // Runs a modal form until a handler ends it.
  virtual void runForm(Form& form, const FormHandlers& handlers) = 0;
  // File choosers; nothing when cancelled.
  virtual std::optional<std::string> chooseOpenFile(const FileDialogSpec& spec) = 0;
  virtual std::optional<std::string> chooseSaveFile(const FileDialogSpec& spec) = 0;
  // Opens a file with the desktop's viewer for its type.
  virtual void openDocument(const std::string& path) = 0;

  // Runs fn on the window thread, later, from any thread (slot events arrive on their own thread).
  virtual void post(std::function<void()> fn) { fn(); }
  // Runs a worker and returns when it is done. By default on a thread of its own while the caller
  // waits; a toolkit that allows its widgets only on the window thread runs it there.
  virtual void runWork(const std::function<void()>& fn);
};

}  // namespace tokman
