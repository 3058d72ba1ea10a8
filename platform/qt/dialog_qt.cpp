/*
 * Builds Qt windows from a DialogSpec and runs them as modal dialogs, wait panels or pictures
 * saved to a file. Window turns each control description into a widget filed under its id, and the
 * handlers then reach those widgets by id through the DialogView calls. Button clicks and Return
 * in a password field go to onCommand, while Escape and the title-bar close go to onCloseRequest,
 * so the handlers decide when the window ends. Each way in calls ensureApplication() first,
 * because Qt cannot make a widget without an application object. Window keeps references to the
 * spec and the handlers, so both must outlive it.
 */
#include "plat/dialog_qt.h"

#include "plat/settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace plat {
namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string u(const QString& s) { return s.toUtf8().toStdString(); }

// One application object for the process, made when the first window is needed.
bool ensureApplication() {
  // An application object that the host process has already made is used as it is.
  if (QApplication::instance()) return true;
  if (!displayNamed()) {
    // Said for each dialog that cannot be shown: the request that asked for it fails.
    std::fprintf(stderr,
                 "%s: no display for a dialog: set DISPLAY, or VELMORIN_DIALOG_SCRIPT to a file of prepared "
                 "answers, or QT_QPA_PLATFORM=offscreen for windows nobody sees\n",
                 program_invocation_short_name);
    return false;
  }
  // QApplication keeps referring to argc and argv for as long as it lives, so they are static and
  // the name is a writable array.
  static int argc = 1;
  static char name[] = "mirabexwebapi";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  return true;
}

class Window : public QDialog, public DialogView {
 public:
  Window(const DialogSpec& spec, const DialogHandlers& handlers) : spec_(spec), handlers_(handlers) {
    setWindowTitle(q(spec.title));
    setLayoutDirection(spec.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    if (!spec.fontFamily.empty() || spec.fontPointSize > 0) {
      QFont f = font();
      // The other families supply the characters that the requested one lacks.
      if (!spec.fontFamily.empty()) f.setFamilies({q(spec.fontFamily), "Noto Sans Arabic", "DejaVu Sans"});
      if (spec.fontPointSize > 0) f.setPointSize(spec.fontPointSize);
      setFont(f);
    }
    // area is the layout that takes the next control: the window's own until the first group box,
    // then that of the latest group. It never goes back, so a control listed after a group box
    // lands inside that group.
    auto* outer = new QVBoxLayout(this);
    QVBoxLayout* area = outer;
    QHBoxLayout* buttons = nullptr;
    // A group's buttons stand in one row below its other controls.
    auto flushButtons = [&] {
      if (buttons) area->addLayout(buttons);
      buttons = nullptr;
    };
    for (const DialogControl& c : spec.controls) {
      QWidget* w = nullptr;
      switch (c.kind) {
        case ControlKind::GroupBox: {
          // The waiting row must go into the old area before area changes, or these buttons would
          // show up in the new group.
          flushButtons();
          auto* g = new QGroupBox(q(c.text));
          outer->addWidget(g);
          area = new QVBoxLayout(g);
          w = g;
          break;
        }
        case ControlKind::Label: {
          auto* l = new QLabel(q(c.text));
          if (spec.controls.size() == 1) l->setAlignment(Qt::AlignCenter);
          w = l;
          break;
        }
        case ControlKind::Button: {
          auto* b = new QPushButton(q(c.text));
          b->setFlat(c.flat);
          // Buttons in a QDialog are auto-default, so Return in a password field would press one
          // of them. With that off, Return acts only through enterButton below.
          b->setAutoDefault(false);
          // Copied because the click comes long after the loop variable is gone.
          int id = c.id;
          connect(b, &QPushButton::clicked, this, [this, id] { command(id); });
          if (!buttons) buttons = new QHBoxLayout;
          buttons->addWidget(b);
          widgets_[c.id] = b;
          b->setVisible(!c.hidden);
          // Skips the common steps after the switch: a button already sits in its row and must not
          // be added to area as well. Buttons therefore have no entry in kinds_.
          continue;
        }
        case ControlKind::DropDown:
        case ControlKind::SortedDropDown:
          w = new QComboBox;
          w->setMinimumWidth(420);
          break;
        case ControlKind::PasswordEdit: {
          auto* e = new QLineEdit;
          e->setEchoMode(QLineEdit::Password);
          connect(e, &QLineEdit::returnPressed, this, [this] {
            // An enterButton of 0 means that Return does nothing.
            if (spec_.enterButton) command(spec_.enterButton);
          });
          w = e;
          break;
        }
        case ControlKind::TextPanel: {
          auto* t = new QPlainTextEdit;
          t->setReadOnly(true);
          t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
          t->setMinimumHeight(120);
          w = t;
          break;
        }
      }
      if (c.kind != ControlKind::GroupBox) area->addWidget(w);
      widgets_[c.id] = w;
      kinds_[c.id] = c.kind;
      w->setVisible(!c.hidden);
    }
    flushButtons();
  }

  // Kept apart from the constructor so that onInit finds every widget in place. Call it before the
  // window is shown, so that the texts and items it fills in are there from the start.
  void start() {
    if (handlers_.onInit) handlers_.onInit(*this);
  }

  void setText(int id, const std::string& text) override {
    // qobject_cast gives null for a null pointer or another widget type, so an unknown id or a
    // drop-down falls through all the tests and nothing changes.
    QWidget* w = widget(id);
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(q(text));
    if (auto* b = qobject_cast<QPushButton*>(w)) b->setText(q(text));
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(q(text));
    if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(q(text));
    if (auto* t = qobject_cast<QPlainTextEdit*>(w)) {
      t->setPlainText(q(text));
    }
  }
  std::string text(int id) const override {
    QWidget* w = widget(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return u(e->text());
    if (auto* l = qobject_cast<QLabel*>(w)) return u(l->text());
    if (auto* t = qobject_cast<QPlainTextEdit*>(w)) return u(t->toPlainText());
    return {};
  }
  // Null for an unknown id and also for a control that is no drop-down; the item methods below
  // rely on this for both cases.
  QComboBox* combo(int id) const { return qobject_cast<QComboBox*>(widget(id)); }
  void clearItems(int id) override {
    if (auto* c = combo(id)) c->clear();
  }
  // Returns where the item landed, or -1 without a drop-down. In a sorted box a later insertion
  // can shift earlier items, so a kept position may go stale, while the data stays with its item.
  int addItem(int id, const std::string& text, int data) override {
    QComboBox* c = combo(id);
    if (!c) return -1;
    int pos = c->count();
    if (kinds_[id] == ControlKind::SortedDropDown) {
      std::vector<std::string> lines;
      for (int i = 0; i < c->count(); ++i) lines.push_back(u(c->itemText(i)));
      pos = sortedPosition(lines, text);
    }
    c->insertItem(pos, q(text), data);
    return pos;
  }
  int itemCount(int id) const override { return combo(id) ? combo(id)->count() : 0; }
  std::string itemText(int id, int pos) const override {
    return combo(id) ? u(combo(id)->itemText(pos)) : "";
  }
  void selectItem(int id, int pos) override {
    if (auto* c = combo(id)) c->setCurrentIndex(pos);
  }
  int selectedPosition(int id) const override { return combo(id) ? combo(id)->currentIndex() : -1; }
  // -1 stands for no drop-down, no selection and an item without data alike.
  int selectedData(int id) const override {
    QComboBox* c = combo(id);
    if (!c || c->currentIndex() < 0) return -1;
    QVariant v = c->currentData();
    return v.isValid() ? v.toInt() : -1;
  }
  void showControl(int id, bool visible) override {
    if (QWidget* w = widget(id)) w->setVisible(visible);
  }
  void setFocus(int id) override {
    if (QWidget* w = widget(id)) w->setFocus();
  }
  // Qt stacks override cursors, so each call with true needs one with false to bring the old
  // pointer back.
  void setBusy(bool busy) override {
    if (busy)
      QApplication::setOverrideCursor(Qt::WaitCursor);
    else
      QApplication::restoreOverrideCursor();
  }
  void warning(const std::string& title, const std::string& text) override {
    QMessageBox box(QMessageBox::Warning, q(title), q(text), QMessageBox::Ok, this);
    box.setLayoutDirection(layoutDirection());
    box.exec();
  }
  bool question(const std::string& title, const std::string& text) override {
    QMessageBox box(QMessageBox::Question, q(title), q(text), QMessageBox::Yes | QMessageBox::No, this);
    box.setLayoutDirection(layoutDirection());
    // Any result other than Yes counts as a no.
    return box.exec() == QMessageBox::Yes;
  }
  void close() override {
    // Set first, so that a reject or close event following from done() passes straight to Qt and
    // does not ask the handlers again.
    closing_ = true;
    done(0);
  }

 protected:
  // Escape arrives here, and so does the title-bar close by way of closeEvent(). With a handler
  // set, the window stays open until that handler calls close().
  void reject() override {
    if (closing_) return QDialog::reject();
    if (handlers_.onCloseRequest)
      handlers_.onCloseRequest(*this);
    else
      close();
  }
  void closeEvent(QCloseEvent* e) override {
    if (closing_) return QDialog::closeEvent(e);
    // Refused here because accepting it would close the window before the handler has had its say.
    e->ignore();
    reject();
  }

 private:
  QWidget* widget(int id) const {
    auto it = widgets_.find(id);
    return it == widgets_.end() ? nullptr : it->second;
  }
  void command(int id) {
    if (handlers_.onCommand) handlers_.onCommand(*this, id);
  }

  const DialogSpec& spec_;
  const DialogHandlers& handlers_;
  std::map<int, QWidget*> widgets_;
  std::map<int, ControlKind> kinds_;
  bool closing_ = false;
};

class QtWait : public WaitPanel {
 public:
  explicit QtWait(const DialogSpec& spec) : window_(spec, handlers_) {
    window_.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    window_.show();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // No event loop runs for this panel, so the pending events are handled once here to get it
    // painted before the caller starts its work.
    QApplication::processEvents();
  }
  ~QtWait() override {
    QApplication::restoreOverrideCursor();
    window_.hide();
  }

 private:
  // Declared ahead of window_, which takes a reference to it while being constructed. It stays
  // empty, so button clicks have no effect.
  DialogHandlers handlers_;
  Window window_;
};

class QtBackend : public DialogBackend {
 public:
  // Blocks until the dialog ends. True means that it was shown, not that the user agreed to
  // something; the handlers carry the answer.
  bool run(const DialogSpec& spec, const DialogHandlers& handlers) override {
    if (!ensureApplication()) return false;
    Window w(spec, handlers);
    w.start();
    w.setModal(true);
    w.exec();
    return true;
  }
  std::unique_ptr<WaitPanel> wait(const DialogSpec& spec) override {
    if (!ensureApplication()) return nullptr;
    return std::make_unique<QtWait>(spec);
  }
};

}  // namespace

DialogBackend& qtDialogBackend() {
  static QtBackend backend;
  return backend;
}

bool renderDialogPng(const DialogSpec& spec, const DialogHandlers& handlers, const std::string& pngPath) {
  if (!ensureApplication()) return false;
  Window w(spec, handlers);
  w.start();
  // Sized after start(), so that whatever onInit filled in counts towards the size. The events are
  // then processed to let layout and painting finish before the grab.
  w.adjustSize();
  w.show();
  QApplication::processEvents();
  bool ok = w.grab().save(q(pngPath), "PNG");
  w.hide();
  return ok;
}

}  // namespace plat
