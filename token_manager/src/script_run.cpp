#include "script_run.h"

#include <fstream>
#include <sstream>

#include "headless_view.h"
#include "manager.h"

namespace tokman {

namespace {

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
    for (size_t c = 0; c < row.size(); ++c) o << (c ? " | " : " ") << row[c];
    o << "\n";
  }
  return o.str();
}

int buttonOf(const std::string& word) {
  if (word == "ok") return kIdOk;
  if (word == "cancel") return kIdCancel;
  return std::stoi(word);
}

}  // namespace

std::string transcriptOfMessages(const HeadlessView& view) {
  std::string out;
  for (const auto& m : view.messages()) out += "message " + m.title + ": " + escaped(m.text) + "\n";
  return out;
}

bool runScript(const std::string& scriptPath, const std::string& transcriptPath, HeadlessView& view,
               TokenManager& manager) {
  std::ifstream in(scriptPath);
  if (!in) return false;
  std::string dumps, line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') continue;
    try {
      if (verb == "answer") {
        std::string a;
        words >> a;
        view.answers.push_back(a == "yes");
      } else if (verb == "file") {
        std::string rest;
        std::getline(words >> std::ws, rest);
        view.files.push_back(rest == "cancel" ? std::nullopt : std::optional<std::string>(rest));
      } else if (verb == "form") {
        FormInput input;
        std::string word;
        words >> word;
        input.button = buttonOf(word);
        while (words >> word) {
          if (word[0] == '+') {
            input.check.insert(std::stoi(word.substr(1)));
          } else if (auto eq = word.find('='); eq != std::string::npos) {
            input.text[std::stoi(word.substr(0, eq))] = word.substr(eq + 1);
          }
        }
        view.inputs.push_back(std::move(input));
      } else if (verb == "select") {
        int row = -1;
        words >> row;
        view.selectTokenRow(row);
        manager.tokenSelectionChanged();
      } else if (verb == "objects") {
        std::string list;
        words >> list;
        view.selectedObjects.clear();
        std::istringstream rows(list);
        for (std::string r; std::getline(rows, r, ',');)
          if (!r.empty()) view.selectedObjects.push_back(std::stoi(r));
        manager.objectSelectionChanged();
      } else if (verb == "command") {
        int id = 0;
        words >> id;
        manager.command(id);
      } else if (verb == "open-object") {
        manager.objectDoubleClicked();
      } else if (verb == "wait-events") {
        size_t n = 0;
        words >> n;
        manager.waitEvents(n);
      } else if (verb == "dump") {
        dumps += dump(view);
      }
    } catch (const std::exception&) {
      // A malformed line is skipped.
    }
  }
  std::ofstream out(transcriptPath, std::ios::app);
  out << transcriptOfMessages(view) << dumps;
  return true;
}

}  // namespace tokman
