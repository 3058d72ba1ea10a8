// The object half of the main window: listing, deleting, showing and exporting objects.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "fileio.h"
#include "manager.h"

namespace tokman {

namespace {

constexpr const char* kExportedName = "Exported Certificate";

// A proposed file name the chooser accepts: no folder separator and no zero byte.
bool validFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name != "." && name != "..";
}

}  // namespace

// Reads the slot's objects into objects_ and appends one window row for each in the same order, so
// a window row number doubles as an index into objects_. That match holds only if the window's
// list was cleared first, which displayCommand and deleteCommand both do. After a failed find or
// read, the rows gathered up to then are still shown.
void TokenManager::fillObjectList(CK_SLOT_ID slot) {
  ListError error = ListError::None;
  std::vector<ObjectRow> rows;
  int rc = listTokenObjects(f_, sessions_[slot], rows, error);
  objects_ = rows;
  for (const ObjectRow& r : rows) view_.addObjectRow(r.columns);
  if (error == ListError::Read) {
    view_.message("Read object error", "General error occured!\r\n", Icon::Error);
    // The search was ended under the listing: its next step fails as well.
    view_.message("Find object error", "General error occured!\r\n", Icon::Error);
  } else if (error == ListError::Find) {
    view_.message("Find object error", "General error occured!\r\n", Icon::Error);
  }
  // When the search could not be started, the listing has not ended anything, so this closes a
  // search still active on the session that would block the next C_FindObjectsInit.
  if (rc == 1) f_->C_FindObjectsFinal(sessions_[slot]);
}

void TokenManager::runListing(CK_SLOT_ID slot) {
  for (int b : kUserButtons) view_.setButtonEnabled(b, false);
  for (int b : kAdminButtons) view_.setButtonEnabled(b, false);
  view_.setTokenListEnabled(false);
  // The worker captures slot by reference, so runWorker must not return before the worker has
  // ended.
  runWorker([&] {
    view_.setBusy(true);
    busy_ = true;
    fillObjectList(slot);
    view_.setBusy(false);
    busy_ = false;
    refreshButtons(slot);
    view_.setTokenListEnabled(true);
  });
}

void TokenManager::displayCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  view_.clearObjects();
  CK_STATE st = 0;
  // The warning needs a readable session state other than a logged-in user; clearing the flag
  // keeps it from appearing again until something sets the flag anew.
  if (sessionState(slot, st) && st != CKS_RW_USER_FUNCTIONS && publicWarningPending_) {
    view_.message("User not logged in",
                  "Only public objects are visible.\nTo see all token objects, please login to token.\n\r",
                  Icon::Warning);
    publicWarningPending_ = false;
  }
  runListing(slot);
}

void TokenManager::deleteCommand() {
  if (!takeDialogToken()) return;
  CK_SLOT_ID slot = dialogToken_;
  std::vector<int> selected = view_.selectedObjectRows();
  if (selected.empty() || !view_.question("Remove object", "Do you want to remove selected objects?\n\r"))
    return;
  for (int b : kUserButtons) view_.setButtonEnabled(b, false);
  for (int b : kAdminButtons) view_.setButtonEnabled(b, false);
  view_.setTokenListEnabled(false);
  runWorker([&] {
    view_.setObjectListEnabled(false);
    view_.setBusy(true);
    busy_ = true;
    // The row numbers stay valid through the loop because objects_ is replaced only by the
    // fillObjectList call after it. A failed deletion is reported and the remaining rows are still
    // tried.
    for (int row : selected) {
      if (row < 0 || static_cast<size_t>(row) >= objects_.size()) continue;
      CK_OBJECT_HANDLE h = objects_[row].handle;
      CK_RV rv = f_->C_DestroyObject(sessions_[slot], h);
      if (rv != CKR_OK) {
        char text[96];
        std::snprintf(text, sizeof text, "Failed to remove object obj %d, Error: %x", static_cast<int>(h),
                      static_cast<unsigned>(rv));
        view_.message("Object deletion problem", text, Icon::Warning);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    view_.setTokenListEnabled(true);
    view_.setObjectListEnabled(true);
    // Cleared before refilling, since fillObjectList only appends; otherwise row numbers and
    // objects_ indexes would drift apart.
    view_.clearObjects();
    fillObjectList(slot);
    refreshButtons(slot);
    view_.setBusy(false);
    busy_ = false;
  });
}

void TokenManager::objectSelectionChanged() {
  Lock g(lock_);
  std::vector<int> selected = view_.selectedObjectRows();
  // Only the first selected row decides, the same row that exportCommand and objectDoubleClicked
  // act on.
  bool cert = !selected.empty() && view_.objectText(selected.front(), kColType) == kCertificateType;
  view_.setButtonEnabled(kCmdExport, cert);
}

void TokenManager::objectDoubleClicked() {
  Lock g(lock_);
  std::vector<int> selected = view_.selectedObjectRows();
  if (selected.empty() || view_.objectText(selected.front(), kColType) != kCertificateType) return;
  int rc = showCertificate(currentToken_, selected.front());
  if (rc == 0) return;
  // 15 is 10 plus CKR_GENERAL_ERROR (5), following the way readObjectValue offsets token errors by
  // 10.
  if (rc == 15) return view_.message("Show certificate error", "General error occured.\r\n", Icon::Error);
  if (rc > 9) {
    char text[64];
    // Taking the 10 off gives back the token's own code: CKR_OBJECT_HANDLE_INVALID (0x82) arrives
    // as 140 and is shown as 82.
    std::snprintf(text, sizeof text, "Couldn't retrieve the certificate (error: %x)",
                  static_cast<unsigned>(rc - 10));
    return view_.message("Show certificate error", text, Icon::Error);
  }
  view_.message("certificate error", "Show certificate failed.\r\n", Icon::Error);
}

// Writes the certificate to a new temporary file and opens it. Returns 0 on success, 1 for a row
// or slot out of range, 5 when the file cannot be written, and 10 plus the token's error when the
// value cannot be read.
int TokenManager::showCertificate(CK_SLOT_ID slot, int row) {
  if (row < 0 || static_cast<size_t>(row) >= objects_.size() || slot >= kMaxSlots) return 1;
  std::string folder = settings_.tempDir;
  if (folder.empty()) {
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as absent, so folder is never empty when back() is
    // called below.
    folder = t && *t ? t : "/tmp";
  }
  if (folder.back() != '/') folder += '/';
  std::string der;
  int rc = readObjectValue(f_, sessions_[slot], objects_[row].handle, der);
  if (rc != 0) return rc;
  std::string path;
  if (!writeFreshFile(folder, "cert", ".crt", der, path)) return 5;
  view_.openDocument(path);
  return 0;
}

void TokenManager::exportCommand() {
  std::vector<int> selected = view_.selectedObjectRows();
  if (selected.empty() || view_.objectText(selected.front(), kColType) != kCertificateType) return;
  int row = selected.front();
  // Handle 0 is the invalid handle in PKCS#11, so it also marks a row that objects_ does not hold.
  CK_OBJECT_HANDLE h = static_cast<size_t>(row) < objects_.size() ? objects_[row].handle : 0;
  if (h == 0)
    return view_.message("General error", "Can't retrieve certificate from the token.\r", Icon::Error);
  CK_SLOT_ID slot = currentToken_;
  std::string label(70, '\0');
  CK_ATTRIBUTE a{CKA_LABEL, label.data(), label.size()};
  std::string proposed = kExportedName;
  // A label longer than the 70-byte buffer makes the call fail, and the fixed name is then
  // proposed.
  if (f_->C_GetAttributeValue(sessions_[slot], h, &a, 1) == CKR_OK &&
      a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen > 0)
    proposed = bytesAsText(label.substr(0, a.ulValueLen));
  // A label that cannot be a file name gives way to the fixed name.
  if (!validFileName(proposed)) proposed = kExportedName;
  auto path = view_.chooseSaveFile({"Certificate files (*.crt)", "*.crt", "crt", proposed});
  if (!path) return;
  int rc = exportCertificate(f_, sessions_[slot], h, *path);
  // A result of 1 comes from writing the file; token errors start at 11, because 10 is added to a
  // nonzero code.
  if (rc >= 1 && rc <= 10) view_.message("file error", "Can't create the file.\r", Icon::Error);
  if (rc >= 11) view_.message("General error", "Can't retrieve certificate from the token.\r", Icon::Error);
}

}  // namespace tokman
