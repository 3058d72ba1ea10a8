// A ManagerView without a window: it keeps what the program shows and answers questions, forms and
// file choosers from queues that a test or a script fills. Unanswered questions are "No", unanswered
// choosers are cancelled, and a form without prepared input is cancelled.
#pragma once

#include <deque>
#include <mutex>

#include "view.h"

namespace tokman {

struct Message {
  std::string title, text;
  Icon icon;
};

// One go at a form: texts typed (replacing what the boxes hold), boxes checked, the button pressed.
struct FormInput {
  std::map<int, std::string> text;
  std::set<int> check;
  int button = kIdOk;
};

class HeadlessView : public ManagerView {
 public:
  struct TokenRow {
    std::string name, status;
  };

  // What the window shows. Read them between calls (the view is not locked for readers).
  std::string title;
  bool admin = false;
  std::vector<TokenRow> tokens;
  int selectedToken = -1;
  bool tokenListEnabled = true;
  std::vector<std::pair<std::string, std::string>> info;
  std::map<int, bool> enabled;
  std::map<int, std::string> texts;
  std::vector<std::vector<std::string>> objects;
  std::vector<int> selectedObjects;
  bool objectListEnabled = false;
  bool busy = false;
  std::vector<std::string> opened;  // documents opened
  std::vector<int> formsShown;      // resource ids in order

  // Answers.
  std::deque<bool> answers;
  std::deque<FormInput> inputs;
  std::deque<std::optional<std::string>> files;
  std::vector<std::string> questionsAsked;
  std::vector<FileDialogSpec> fileDialogs;

  std::vector<Message> messages() const;
  void clearMessages();
  // The last message, or an empty one.
  Message lastMessage() const;

  void setTitle(const std::string& t) override { title = t; }
  void setAdminMode(bool a) override { admin = a; }
  void insertTokenRow(int row, const std::string& name, const std::string& status) override;
  void setTokenName(int row, const std::string& name) override;
  void setTokenStatus(int row, const std::string& status) override;
  void selectTokenRow(int row) override { selectedToken = row; }
  int selectedTokenRow() const override { return selectedToken; }
  void setTokenListEnabled(bool on) override { tokenListEnabled = on; }
  void setInfoRows(const std::vector<std::pair<std::string, std::string>>& rows) override { info = rows; }
  void setButtonEnabled(int command, bool on) override { enabled[command] = on; }
  bool buttonEnabled(int command) const override;
  void setButtonText(int command, const std::string& text) override { texts[command] = text; }
  std::string buttonText(int command) const override;
  void clearObjects() override;
  void addObjectRow(const std::vector<std::string>& columns) override { objects.push_back(columns); }
  std::vector<int> selectedObjectRows() const override { return selectedObjects; }
  std::string objectText(int row, int column) const override;
  void setObjectListEnabled(bool on) override { objectListEnabled = on; }
  void setBusy(bool b) override { busy = b; }
  void message(const std::string& title, const std::string& text, Icon icon) override;
  bool question(const std::string& title, const std::string& text) override;
  void runForm(Form& form, const FormHandlers& handlers) override;
  std::optional<std::string> chooseOpenFile(const FileDialogSpec& spec) override;
  std::optional<std::string> chooseSaveFile(const FileDialogSpec& spec) override;
  void openDocument(const std::string& path) override { opened.push_back(path); }

 private:
  mutable std::mutex messagesLock_;  // the event thread reports too
  std::vector<Message> messages_;
};

}  // namespace tokman
