/*
 * Keeps the state a window would show in plain members and plays the user's part from queues. Each
 * question, form or file chooser is recorded first and then takes the front entry of its queue, so
 * entries must be queued in the order the program will ask. Messages alone are guarded by a mutex.
 */
#include "headless_view.h"

#include <openssl/crypto.h>

#include <thread>

namespace tokman {

// The caller waits in join while fn runs on another thread, so fn must not need a mutex that the
// caller holds.
void ManagerView::runWork(const std::function<void()>& fn) {
  std::thread worker(fn);
  worker.join();
}

void Form::wipe() {
  // Overwritten before clear, because freeing a string leaves its bytes in memory.
  for (auto& [id, value] : text)
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  text.clear();
}

std::vector<Message> HeadlessView::messages() const {
  std::lock_guard<std::mutex> g(messagesLock_);
  return messages_;
}

void HeadlessView::clearMessages() {
  std::lock_guard<std::mutex> g(messagesLock_);
  messages_.clear();
}

Message HeadlessView::lastMessage() const {
  std::lock_guard<std::mutex> g(messagesLock_);
  return messages_.empty() ? Message{"", "", Icon::Error} : messages_.back();
}

void HeadlessView::insertTokenRow(int row, const std::string& name, const std::string& status) {
  if (row < 0) return;
  // Pads with blank rows so that the insert position exists: row 3 in a list of 1 grows it to 3,
  // then the insert makes 4.
  if (static_cast<size_t>(row) > tokens.size()) tokens.resize(row);
  tokens.insert(tokens.begin() + row, TokenRow{name, status});
}

void HeadlessView::setTokenName(int row, const std::string& name) {
  if (row >= 0 && static_cast<size_t>(row) < tokens.size()) tokens[row].name = name;
}

void HeadlessView::setTokenStatus(int row, const std::string& status) {
  if (row >= 0 && static_cast<size_t>(row) < tokens.size()) tokens[row].status = status;
}

bool HeadlessView::buttonEnabled(int command) const {
  auto it = enabled.find(command);
  return it != enabled.end() && it->second;
}

std::string HeadlessView::buttonText(int command) const {
  auto it = texts.find(command);
  return it == texts.end() ? buttonLabel(command) : it->second;
}

void HeadlessView::clearObjects() {
  objects.clear();
  selectedObjects.clear();
}

std::string HeadlessView::objectText(int row, int column) const {
  if (row < 0 || static_cast<size_t>(row) >= objects.size()) return {};
  const auto& r = objects[row];
  return column >= 0 && static_cast<size_t>(column) < r.size() ? r[column] : std::string();
}

void HeadlessView::message(const std::string& title, const std::string& text, Icon icon) {
  std::lock_guard<std::mutex> g(messagesLock_);
  messages_.push_back({title, text, icon});
}

bool HeadlessView::question(const std::string& title, const std::string& text) {
  questionsAsked.push_back(title + ": " + text);
  if (answers.empty()) return false;
  bool a = answers.front();
  answers.pop_front();
  return a;
}

// Each turn applies one prepared input and presses its button. A handler that leaves the form
// open, for example after a wrong entry, gets the next input; an empty queue presses Cancel and
// ends the loop whatever the handler does.
void HeadlessView::runForm(Form& form, const FormHandlers& handlers) {
  formsShown.push_back(form.resource);
  if (handlers.onOpen) handlers.onOpen(form);
  while (!form.ended) {
    if (inputs.empty()) {
      handlers.onButton(form, kIdCancel);
      break;
    }
    FormInput in = std::move(inputs.front());
    inputs.pop_front();
    // Boxes the input does not name keep what onOpen or an earlier turn put there.
    for (auto& [id, value] : in.text) form.text[id] = value;
    for (int id : in.check) form.checked.insert(id);
    // Clears the queue's copy of typed text, which may be a PIN; the form's own copy stays until
    // wipe.
    for (auto& [id, value] : in.text) OPENSSL_cleanse(value.data(), value.size());
    handlers.onButton(form, in.button);
  }
  form.ended = true;
}

std::optional<std::string> HeadlessView::chooseOpenFile(const FileDialogSpec& spec) {
  fileDialogs.push_back(spec);
  // An empty queue and a queued nullopt both count as a cancelled chooser.
  if (files.empty()) return std::nullopt;
  auto f = files.front();
  files.pop_front();
  return f;
}

std::optional<std::string> HeadlessView::chooseSaveFile(const FileDialogSpec& spec) {
  // Open and save choosers draw from the same queue and the same record.
  return chooseOpenFile(spec);
}

}  // namespace tokman
