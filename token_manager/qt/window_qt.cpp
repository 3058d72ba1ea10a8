/*
 * Builds the main window and the modal forms from Qt widgets, passes clicks and selections to
 * TokenManager, and lets the manager drive the widgets through the ManagerView calls. Buttons are
 * addressed by command number and list entries by row. While the manager changes a list, the
 * updating_ flag holds back the selection signals this sets off, so its own changes don't return
 * to it as user actions. The view exists before the manager and drops events until setManager is
 * called. Work runs on the window's thread, so a long job stops the event loop until it returns.
 */
#include "window_qt.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <map>

#include "manager.h"

namespace tokman {
namespace {

// Strings are UTF-8 on the manager's side. The size is passed along, so a zero byte doesn't end
// the text; bytes that are not valid UTF-8 are replaced and do not survive a round trip through
// u().
QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string u(const QString& s) { return s.toUtf8().toStdString(); }

// "Name (*.a;*.b)" with the pattern "*.a;*.b" as Qt writes filters.
QString filterOf(const FileDialogSpec& spec) {
  // For example, "Certificates (*.cer;*.der)" with the pattern "*.cer;*.der" becomes "Certificates
  // (*.cer *.der)". A name without " (" is kept whole, as substr then runs to the end.
  QString pattern = q(spec.pattern).replace(';', ' ');
  return q(spec.filterName.substr(0, spec.filterName.find(" ("))) + " (" + pattern + ")";
}

// The copy box over the serial number: it goes when it loses the focus.
class SerialEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  // Deletion is put off to the event loop because Qt is still working with this object while it
  // delivers the event.
  void focusOutEvent(QFocusEvent* e) override {
    QLineEdit::focusOutEvent(e);
    deleteLater();
  }
};

// A form whose close box and Escape go to its handler as Cancel.
class FormDialog : public QDialog {
 public:
  std::function<void()> onReject;

 protected:
  // QDialog::reject() is deliberately not called, so the form stays open until its handler ends
  // it; with no handler set, Escape does nothing.
  void reject() override {
    if (onReject) onReject();
  }
};

class QtView : public QMainWindow, public ManagerView {
 public:
  QtView() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto group = [&](const char* title, int x, int y, int w, int h) {
      auto* g = new QGroupBox(title, central);
      g->setGeometry(x, y, w, h);
      return g;
    };
    // The frames are made before the lists and buttons, since later siblings are stacked on top;
    // made afterwards, they would lie over the controls and take their clicks. All positions count
    // from the central widget, not from a frame.
    group("Token Management & Authentication ", 15, 15, 643, 130);
    group("Object management", 15, 150, 643, 300);
    adminGroup_ = group("Admin tools", 15, 450, 643, 45);

    tokens_ = new QTreeWidget(central);
    tokens_->setGeometry(20, 32, 260, 105);
    tokens_->setHeaderLabels({"Token Name", "Login status"});
    tokens_->setColumnWidth(0, 130);
    tokens_->setRootIsDecorated(false);
    tokens_->setSelectionMode(QAbstractItemView::SingleSelection);
    info_ = new QTreeWidget(central);
    info_->setGeometry(300, 32, 210, 105);
    info_->setColumnCount(2);
    info_->setHeaderHidden(true);
    info_->setColumnWidth(0, 85);
    info_->setRootIsDecorated(false);
    QFont tahoma("tahoma");
    tahoma.setPixelSize(13);
    info_->setFont(tahoma);
    objects_ = new QTreeWidget(central);
    objects_->setGeometry(20, 200, 633, 240);
    objects_->setHeaderLabels(
        {"Handle", "Type", "Private", "Modifiable", "Label", "ID", "Extractable", "Key length"});
    const int widths[] = {70, 100, 70, 70, 225, 205, 85, 95};
    for (int i = 0; i < 8; ++i) objects_->setColumnWidth(i, widths[i]);
    objects_->setRootIsDecorated(false);
    objects_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Stays disabled until the manager turns it on through setObjectListEnabled.
    objects_->setEnabled(false);

    struct B {
      int id, x, y, w;
    } buttons[] = {{kCmdLogin, 529, 32, 125},       {kCmdSetDefaultPin, 529, 75, 125},
                   {kCmdChangePin, 529, 117, 125},  {kCmdDisplayObjects, 20, 165, 100},
                   {kCmdDelete, 155, 165, 100},     {kCmdGenerateCsr, 290, 165, 100},
                   {kCmdImport, 425, 165, 100},     {kCmdExport, 555, 165, 100},
                   {kCmdClearToken, 100, 465, 125}, {kCmdUnblockPin, 270, 465, 125},
                   {kCmdChangeSoPin, 440, 465, 125}};
    for (const B& b : buttons) {
      auto* w = new QPushButton(QString::fromStdString(buttonLabel(b.id)), central);
      w->setGeometry(b.x, b.y, b.w, 22);
      // Buttons start disabled as well; which commands are possible is for the manager to say.
      w->setEnabled(false);
      // The number is copied for the lambda, because b refers to an array that is gone once the
      // constructor returns.
      int id = b.id;
      connect(w, &QPushButton::clicked, this, [this, id] {
        if (manager_) manager_->command(id);
      });
      buttons_[b.id] = w;
    }
    // Both signals are needed: clicking the row already selected changes no selection but should
    // still reach the manager. A click on another row therefore reports twice, and
    // tokenSelectionChanged has to bear that.
    connect(tokens_, &QTreeWidget::itemSelectionChanged, this, [this] { tokenEvent(); });
    connect(tokens_, &QTreeWidget::itemClicked, this, [this] { tokenEvent(); });
    connect(objects_, &QTreeWidget::itemSelectionChanged, this, [this] {
      if (manager_ && !updating_) manager_->objectSelectionChanged();
    });
    connect(objects_, &QTreeWidget::itemDoubleClicked, this, [this] {
      if (manager_) manager_->objectDoubleClicked();
    });
    // Only the value column of the serial row opens the copy box. The row is known by its exact
    // text, so the manager's label and this one must change together.
    connect(info_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int column) {
      if (column == 1 && item->text(0) == "Serial:" && manager_) showSerialBox(item);
    });
  }

  // The manager is not owned and has to outlive the handling of events.
  void setManager(TokenManager* m) { manager_ = m; }

  void setTitle(const std::string& t) override { setWindowTitle(q(t)); }
  void setAdminMode(bool admin) override {
    admin_ = admin;
    adminGroup_->setVisible(admin);
    for (int b : kAdminButtons) buttons_[b]->setVisible(admin);
    // The height follows the lowest visible frame: 450 + 45 = 495 with the admin tools, 150 + 300
    // = 450 without them, plus one pixel.
    setFixedSize(666, admin ? 496 : 451);
  }

  void insertTokenRow(int row, const std::string& name, const std::string& status) override {
    Guard g(updating_);
    auto* item = new QTreeWidgetItem({q(name), q(status)});
    tokens_->insertTopLevelItem(row, item);
  }
  // A row out of range gives a null item and is ignored, here and in setTokenStatus.
  void setTokenName(int row, const std::string& name) override {
    if (auto* item = tokens_->topLevelItem(row)) item->setText(0, q(name));
  }
  void setTokenStatus(int row, const std::string& status) override {
    if (auto* item = tokens_->topLevelItem(row)) item->setText(1, q(status));
  }
  // Clearing and selecting would each send a signal, so the guard covers both. With a row that
  // doesn't exist, the list ends up with nothing selected.
  void selectTokenRow(int row) override {
    Guard g(updating_);
    tokens_->clearSelection();
    if (auto* item = tokens_->topLevelItem(row)) {
      item->setSelected(true);
      tokens_->setCurrentItem(item);
      tokens_->setFocus();
    }
  }
  int selectedTokenRow() const override {
    auto items = tokens_->selectedItems();
    return items.isEmpty() ? -1 : tokens_->indexOfTopLevelItem(items.front());
  }
  void setTokenListEnabled(bool on) override { tokens_->setEnabled(on); }

  // Needs no guard, as the only signal connected for this list is the double click.
  void setInfoRows(const std::vector<std::pair<std::string, std::string>>& rows) override {
    info_->clear();
    for (const auto& [name, value] : rows) info_->addTopLevelItem(new QTreeWidgetItem({q(name), q(value)}));
  }

  // at() throws for an unknown command, where operator[] would add a null button to the map.
  void setButtonEnabled(int command, bool on) override { buttons_.at(command)->setEnabled(on); }
  bool buttonEnabled(int command) const override { return buttons_.at(command)->isEnabled(); }
  void setButtonText(int command, const std::string& text) override {
    buttons_.at(command)->setText(q(text));
  }
  std::string buttonText(int command) const override { return u(buttons_.at(command)->text()); }

  void clearObjects() override {
    Guard g(updating_);
    objects_->clear();
  }
  void addObjectRow(const std::vector<std::string>& columns) override {
    Guard g(updating_);
    QStringList list;
    for (const auto& c : columns) list << q(c);
    objects_->addTopLevelItem(new QTreeWidgetItem(list));
  }
  // Walks the list from the top, so the rows come in ascending order whatever order they were
  // selected in.
  std::vector<int> selectedObjectRows() const override {
    std::vector<int> rows;
    for (int i = 0; i < objects_->topLevelItemCount(); ++i)
      if (objects_->topLevelItem(i)->isSelected()) rows.push_back(i);
    return rows;
  }
  std::string objectText(int row, int column) const override {
    auto* item = objects_->topLevelItem(row);
    return item ? u(item->text(column)) : std::string();
  }
  void setObjectListEnabled(bool on) override { objects_->setEnabled(on); }

  void setBusy(bool busy) override {
    // Override cursors form a stack: setting one twice and restoring it once would leave the wait
    // cursor up, so repeated calls are dropped.
    if (busy == busy_) return;
    busy_ = busy;
    if (busy)
      QApplication::setOverrideCursor(Qt::WaitCursor);
    else
      QApplication::restoreOverrideCursor();
    // Lets the cursor and changed texts be painted before a job blocks the thread. User input is
    // held back so that no click re-enters the manager, but calls queued by post() may run here.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }

  void message(const std::string& title, const std::string& text, Icon icon) override {
    QMessageBox::Icon i = icon == Icon::Error     ? QMessageBox::Critical
                          : icon == Icon::Warning ? QMessageBox::Warning
                                                  : QMessageBox::Information;
    // Before the window is shown, as with messages during start, the box has no parent and stands
    // alone.
    QMessageBox box(i, q(title), q(text).trimmed(), QMessageBox::Ok, isVisible() ? this : nullptr);
    box.exec();
  }
  bool question(const std::string& title, const std::string& text) override {
    return QMessageBox::warning(this, q(title), q(text).trimmed(), QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
  }

  // The form is the shared state: push() copies it into the widgets and pull() copies them back,
  // with the handler running in between. The lambdas hold references to locals, which works
  // because exec() doesn't return until the dialog has closed.
  void runForm(Form& form, const FormHandlers& handlers) override {
    FormDialog dlg;
    dlg.setWindowTitle(q(form.caption));
    auto* layout = new QFormLayout(&dlg);
    std::map<int, QWidget*> widgets;
    for (const FormField& f : form.fields) {
      QWidget* w = nullptr;
      switch (f.kind) {
        case FieldKind::Password:
        case FieldKind::Text: {
          auto* e = new QLineEdit(&dlg);
          if (f.kind == FieldKind::Password) e->setEchoMode(QLineEdit::Password);
          e->setMaxLength(f.id == 1003 && form.resource == 112 ? 99 : 299);
          w = e;
          break;
        }
        case FieldKind::Check:
          w = new QCheckBox(q(f.label), &dlg);
          break;
        case FieldKind::Choice: {
          auto* c = new QComboBox(&dlg);
          for (const auto& line : f.choices) c->addItem(q(line));
          w = c;
          break;
        }
        case FieldKind::Static:
          w = new QLabel(&dlg);
          break;
      }
      widgets[f.id] = w;
      // A check box shows its label itself, so it takes the whole row, as does a field without a
      // label.
      if (f.kind == FieldKind::Check || f.label.empty())
        layout->addRow(w);
      else
        layout->addRow(q(f.label), w);
    }
    auto* box = new QDialogButtonBox(&dlg);
    auto* ok = box->addButton(q(form.okText), QDialogButtonBox::AcceptRole);
    auto* cancel = box->addButton("Cancel", QDialogButtonBox::RejectRole);
    layout->addRow(box);
    // OK and Cancel join the map, so a handler can disable or focus them by number like fields.
    widgets[kIdOk] = ok;
    widgets[kIdCancel] = cancel;

    auto pull = [&] {
      for (const FormField& f : form.fields) {
        QWidget* w = widgets[f.id];
        if (auto* e = dynamic_cast<QLineEdit*>(w)) form.text[f.id] = u(e->text());
        if (auto* c = dynamic_cast<QComboBox*>(w)) form.text[f.id] = u(c->currentText());
        if (auto* c = dynamic_cast<QCheckBox*>(w)) {
          if (c->isChecked())
            form.checked.insert(f.id);
          else
            form.checked.erase(f.id);
        }
      }
    };
    // An edit or label with no text in the form is emptied, while a choice then keeps its current
    // entry.
    auto push = [&] {
      for (auto& [id, w] : widgets) {
        w->setEnabled(form.disabled.count(id) == 0);
        auto t = form.text.find(id);
        if (auto* e = dynamic_cast<QLineEdit*>(w))
          e->setText(t == form.text.end() ? QString() : q(t->second));
        if (auto* l = dynamic_cast<QLabel*>(w)) l->setText(t == form.text.end() ? QString() : q(t->second));
        if (auto* c = dynamic_cast<QComboBox*>(w); c && t != form.text.end()) c->setCurrentText(q(t->second));
      }
      if (widgets.count(form.focus)) widgets[form.focus]->setFocus();
      // done() closes the dialog directly; reject() would only call the handler again.
      if (form.ended) dlg.done(0);
    };
    // The order matters: without pull() the handler would judge old input, and without push() its
    // changes would neither show nor close the form.
    auto press = [&](int button) {
      pull();
      handlers.onButton(form, button);
      push();
    };
    connect(ok, &QPushButton::clicked, &dlg, [&] { press(kIdOk); });
    connect(cancel, &QPushButton::clicked, &dlg, [&] { press(kIdCancel); });
    dlg.onReject = [&] { press(kIdCancel); };
    if (handlers.onOpen) handlers.onOpen(form);
    // Must be checked before exec(), because done() on a dialog that isn't running yet wouldn't
    // keep it from opening.
    if (form.ended) return;
    push();
    dlg.exec();
    // Nothing typed stays in the widgets once the form is gone.
    for (auto& [id, w] : widgets)
      if (auto* e = dynamic_cast<QLineEdit*>(w)) e->clear();
  }

  std::optional<std::string> chooseOpenFile(const FileDialogSpec& spec) override {
    QString path = QFileDialog::getOpenFileName(this, QString(), QString(), filterOf(spec));
    if (path.isEmpty()) return std::nullopt;
    return u(path);
  }
  std::optional<std::string> chooseSaveFile(const FileDialogSpec& spec) override {
    // Built by hand because the default suffix needs a dialog object: with the suffix "csr", a
    // typed "request" comes back as "request.csr".
    QFileDialog dlg(this);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setNameFilter(filterOf(spec));
    dlg.setDefaultSuffix(q(spec.defaultExtension));
    if (!spec.proposedName.empty()) dlg.selectFile(q(spec.proposedName));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
    return u(dlg.selectedFiles().front());
  }
  void openDocument(const std::string& path) override {
    QDesktopServices::openUrl(QUrl::fromLocalFile(q(path)));
  }

  void post(std::function<void()> fn) override {
    // Queued even when called on the window's thread, so fn runs after the current handler has
    // returned. Being tied to this window, it is dropped if the window is destroyed first.
    QMetaObject::invokeMethod(
        this, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
  }
  // Widgets live on the window thread only: workers run there, with the wait cursor up.
  void runWork(const std::function<void()>& fn) override { fn(); }

 private:
  struct Guard {
    bool& flag;
    bool old;
    // The former value is kept and put back, so an inner guard ending doesn't lower the flag while
    // an outer one still needs it.
    explicit Guard(bool& f) : flag(f), old(f) { flag = true; }
    ~Guard() { flag = old; }
  };

  void tokenEvent() {
    if (manager_ && !updating_) manager_->tokenSelectionChanged();
  }

  void showSerialBox(QTreeWidgetItem* item) {
    auto* edit = new SerialEdit(info_->viewport());
    QFont tahoma("tahoma");
    tahoma.setPixelSize(13);
    edit->setFont(tahoma);
    // The row's rectangle is moved right by the name column's width, 85 at the start, which leaves
    // the value cell. The box is a child of the viewport, so it uses the same coordinates.
    edit->setGeometry(info_->visualItemRect(item).adjusted(info_->columnWidth(0), 0, 0, 0));
    edit->setText(q(manager_->serialForCopy()));
    edit->setMaxLength(17);
    edit->show();
    // The box goes away on losing the focus, so it has to get it first or it would stay.
    edit->setFocus();
    edit->selectAll();
  }

  TokenManager* manager_ = nullptr;
  bool admin_ = false;
  bool busy_ = false;
  bool updating_ = false;
  QGroupBox* adminGroup_ = nullptr;
  QTreeWidget* tokens_ = nullptr;
  QTreeWidget* info_ = nullptr;
  QTreeWidget* objects_ = nullptr;
  // Holds pointers by command number; the central widget owns the buttons.
  std::map<int, QPushButton*> buttons_;
};

}  // namespace

// Declaration order carries the lifetimes: widgets need the application, and the manager, which
// uses the view, is destroyed before it. A start that doesn't give kStartOk becomes the exit code
// without the window being shown.
int runWindow(int argc, char** argv, const std::string& commandLine) {
  QApplication app(argc, argv);
  QtView view;
  TokenManager manager(view, loadSettings());
  view.setManager(&manager);
  int rc = manager.start(commandLine);
  if (rc != kStartOk) return rc;
  view.move(400, 200);
  view.show();
  rc = app.exec();
  manager.shutdown();
  return rc;
}

}  // namespace tokman
