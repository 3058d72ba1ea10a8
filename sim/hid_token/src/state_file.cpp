/*
 * Turns a TokenState into line-based text and back, and moves that text to and from disk. Writing
 * puts an application's PINs, files and containers right behind it, so the lines need no ids to
 * link them: parsing keeps the latest application and container as the current ones and attaches
 * what follows to them. A line is first split into a Record, whose accessors convert the fields
 * and throw with the line number when one is missing or malformed. Saving goes through a temporary
 * file that replaces the old one only once it is complete.
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "apdu.h"

namespace hidsim {

namespace {

std::string hexOf(const std::string& s) { return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& a) {
  return hex(a.data(), N);
}

// One line split into its kind and its fields. Fields nobody asks for are ignored, and a key given
// twice keeps its last value.
struct Record {
  std::string kind;
  std::map<std::string, std::string> fields;
  int line = 0;

  // Being noreturn, it lets a caller such as raw() go on after a failed check without a branch of
  // its own.
  [[noreturn]] void bad(const std::string& what) const {
    throw std::runtime_error("state line " + std::to_string(line) + ": " + what);
  }
  // The reference points into fields, so it lives no longer than the Record.
  const std::string& raw(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) bad("no " + key);
    return it->second;
  }
  // An empty value gives no bytes and no error, which is how an empty label or empty file content
  // comes back.
  Bytes bytes(const std::string& key) const {
    const std::string& h = raw(key);
    if (h.size() % 2) bad(key + " is not hex");
    Bytes out;
    for (size_t i = 0; i < h.size(); i += 2) {
      unsigned v = 0;
      // %2x alone also takes a sign or a single digit, so "+5" and "5g" would both read as 5;
      // testing the two characters rules that out.
      if (std::sscanf(h.c_str() + i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(h[i])) ||
          !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
        bad(key + " is not hex");
      out.push_back(static_cast<uint8_t>(v));
    }
    return out;
  }
  std::string text(const std::string& key) const {
    Bytes b = bytes(key);
    return std::string(b.begin(), b.end());
  }
  // Ten digits are enough for 4294967295 and always fit the 64-bit value, so stoull cannot
  // overflow and the range check sees the true number.
  uint32_t number(const std::string& key, uint32_t max) const {
    const std::string& s = raw(key);
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
      bad(key + " is not a number");
    unsigned long long v = std::stoull(s);
    if (v > max) bad(key + " is out of range");
    return static_cast<uint32_t>(v);
  }
  template <size_t N>
  std::array<uint8_t, N> fixed(const std::string& key) const {
    Bytes b = bytes(key);
    if (b.size() != N) bad(key + " must have " + std::to_string(N) + " bytes");
    std::array<uint8_t, N> a;
    std::copy(b.begin(), b.end(), a.begin());
    return a;
  }
};

// The int casts matter: a stream prints an eight-bit value as a character, so a limit of 10 would
// come out as a newline and cut the record in two.
void writePin(std::ostringstream& out, const char* type, const PinRecord& p) {
  out << "pin type=" << type << " key=" << hexOf(p.key) << " max=" << int(p.maxRetries)
      << " left=" << int(p.remaining) << " min=" << int(p.minLength) << " max-length=" << int(p.maxLength)
      << " default=" << (p.isDefault ? 1 : 0) << "\n";
}

PinRecord readPin(const Record& r) {
  PinRecord p;
  p.key = r.fixed<16>("key");
  p.maxRetries = static_cast<uint8_t>(r.number("max", 15));
  // Bounded by the maximum read just above, so max has to be read first: max=10 left=11 is
  // refused.
  p.remaining = static_cast<uint8_t>(r.number("left", p.maxRetries));
  p.minLength = static_cast<uint8_t>(r.number("min", 16));
  p.maxLength = static_cast<uint8_t>(r.number("max-length", 16));
  p.isDefault = r.number("default", 1) == 1;
  return p;
}

}  // namespace

// Names and texts go out in hex, so a space, '=' or newline in them cannot break the line format.
std::string serializeState(const TokenState& s) {
  std::ostringstream out;
  const DeviceRecord& d = s.device;
  out << "hid-token-state 1\n";
  out << "device version=" << hexOf(d.version) << " manufacturer=" << hexOf(d.manufacturer)
      << " issuer=" << hexOf(d.issuer) << " label=" << hexOf(d.label) << " serial=" << hexOf(d.serial)
      << " hardware=" << hexOf(d.hardwareVersion) << " firmware=" << hexOf(d.firmwareVersion)
      << " sym=" << d.symCaps << " asym=" << d.asymCaps << " hash=" << d.hashCaps
      << " auth-algorithm=" << d.devAuthAlgorithm << " total=" << d.totalSpace
      << " auth-key=" << hexOf(d.devAuthKey) << " auth-max=" << int(d.devAuthMax)
      << " auth-left=" << int(d.devAuthRemaining) << " raw-serial=" << hex(d.rawSerial)
      << " oem=" << hex(d.oem) << " format-p1=" << int(d.formatP1)
      << " format-parameter=" << int(d.formatParameter) << " next-application=" << s.nextApplicationId
      << "\n";
  // Nothing in the lines below names the application or container they belong to. Their order is
  // the only link, and parseState depends on it.
  for (const auto& a : s.applications) {
    out << "application name=" << hexOf(a.name) << " id=" << a.id << " rights=" << a.createRights
        << " next-container=" << a.nextContainerId << "\n";
    writePin(out, "admin", a.admin);
    writePin(out, "user", a.user);
    for (const auto& f : a.files)
      out << "file name=" << hexOf(f.name) << " read=" << f.readRights << " write=" << f.writeRights
          << " content=" << hex(f.content) << "\n";
    for (const auto& c : a.containers) {
      out << "container name=" << hexOf(c.name) << " id=" << c.id << " hidden=" << (c.hidden ? 1 : 0)
          << " ext=" << hex(c.extInfo) << "\n";
      // An empty slot writes no line, so a missing key or certificate reads back as an empty one.
      for (int spec = 0; spec < 2; ++spec) {
        if (!c.keys[spec].empty()) out << "key spec=" << spec << " der=" << hex(c.keys[spec]) << "\n";
        if (!c.certificates[spec].empty())
          out << "cert spec=" << spec << " der=" << hex(c.certificates[spec]) << "\n";
      }
    }
  }
  return out.str();
}

TokenState parseState(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // The first line must match exactly; even a trailing carriage return makes the file unreadable.
  if (!std::getline(in, line) || line != "hid-token-state 1")
    throw std::runtime_error("not a HID token state file");
  ++number;
  TokenState s;
  bool device = false;
  // Both point at the newest element of a vector. A push_back may move the elements, so each
  // pointer is taken again right after the push that could invalidate it.
  ApplicationRecord* app = nullptr;
  ContainerRecord* cont = nullptr;
  while (std::getline(in, line)) {
    ++number;
    // Skipped lines are still counted, so the number in an error matches the file.
    if (line.empty()) continue;
    Record r;
    r.line = number;
    std::istringstream words(line);
    words >> r.kind;
    for (std::string w; words >> w;) {
      auto eq = w.find('=');
      if (eq == std::string::npos) r.bad("expected key=value: " + w);
      // Only the first '=' separates, and "label=" gives an empty value.
      r.fields[w.substr(0, eq)] = w.substr(eq + 1);
    }
    if (r.kind == "device") {
      DeviceRecord& d = s.device;
      d.version = r.fixed<2>("version");
      d.manufacturer = r.text("manufacturer");
      d.issuer = r.text("issuer");
      d.label = r.text("label");
      d.serial = r.text("serial");
      d.hardwareVersion = r.fixed<2>("hardware");
      d.firmwareVersion = r.fixed<2>("firmware");
      d.symCaps = r.number("sym", UINT32_MAX);
      d.asymCaps = r.number("asym", UINT32_MAX);
      d.hashCaps = r.number("hash", UINT32_MAX);
      d.devAuthAlgorithm = r.number("auth-algorithm", UINT32_MAX);
      d.totalSpace = r.number("total", UINT32_MAX);
      d.devAuthKey = r.fixed<16>("auth-key");
      d.devAuthMax = static_cast<uint8_t>(r.number("auth-max", 15));
      d.devAuthRemaining = static_cast<uint8_t>(r.number("auth-left", d.devAuthMax));
      d.rawSerial = r.bytes("raw-serial");
      d.oem = r.bytes("oem");
      if (d.oem.size() != kOemSize) r.bad("oem must have " + std::to_string(kOemSize) + " bytes");
      d.formatP1 = static_cast<uint8_t>(r.number("format-p1", 255));
      d.formatParameter = static_cast<uint8_t>(r.number("format-parameter", 255));
      s.nextApplicationId = static_cast<uint16_t>(r.number("next-application", 0xFFFF));
      device = true;
    } else if (r.kind == "application") {
      ApplicationRecord a;
      a.name = r.text("name");
      a.id = static_cast<uint16_t>(r.number("id", 0xFFFF));
      a.createRights = r.number("rights", 0xFF);
      a.nextContainerId = static_cast<uint16_t>(r.number("next-container", 0xFFFF));
      // The look-ups return the first match, so a second application with the same name or id
      // could not be reached through them.
      if (a.name.empty() || s.application(a.name) || s.application(a.id))
        r.bad("duplicate or empty application");
      s.applications.push_back(std::move(a));
      app = &s.applications.back();
      // Closes the previous application's container: a key line is refused until this application
      // has one of its own.
      cont = nullptr;
    } else if (r.kind == "pin" && app) {
      const std::string& type = r.raw("type");
      // Checked before the choice below, which takes anything but admin for the user PIN.
      if (type != "admin" && type != "user") r.bad("pin type must be admin or user");
      (type == "admin" ? app->admin : app->user) = readPin(r);
    } else if (r.kind == "file" && app) {
      FileRecord f;
      f.name = r.text("name");
      f.readRights = r.number("read", 0xFF);
      f.writeRights = r.number("write", 0xFF);
      f.content = r.bytes("content");
      if (f.name.empty() || f.name.size() > 31 || app->file(f.name) || f.content.size() > 0xFFFF)
        r.bad("bad file");
      app->files.push_back(std::move(f));
    } else if (r.kind == "container" && app) {
      ContainerRecord c;
      c.name = r.text("name");
      c.id = static_cast<uint16_t>(r.number("id", 0xFFFF));
      c.hidden = r.number("hidden", 1) == 1;
      c.extInfo = r.bytes("ext");
      if (c.extInfo.size() != kExtInfoSize) r.bad("ext must have " + std::to_string(kExtInfoSize) + " bytes");
      if (c.name.empty() || app->container(c.name) || app->container(c.id))
        r.bad("duplicate or empty container");
      app->containers.push_back(std::move(c));
      cont = &app->containers.back();
    } else if ((r.kind == "key" || r.kind == "cert") && cont) {
      // The limit of 1 keeps the index inside the two slots.
      const uint32_t spec = r.number("spec", 1);
      (r.kind == "key" ? cont->keys[spec] : cont->certificates[spec]) = r.bytes("der");
    } else {
      r.bad("unexpected record " + r.kind);
    }
  }
  // Tested after the loop, so the device line may stand anywhere below the header.
  if (!device) throw std::runtime_error("state file without a device record");
  for (auto& a : s.applications) {
    // A file may leave this container out; it is then added hidden, as addApplication does for a
    // new application.
    if (!a.container(kSessionKeyContainer)) a.addContainer(kSessionKeyContainer, true);
    // Raises the counter past the ids in use and never lowers it: with id=5 and next-container=2,
    // numbering goes on at 6.
    for (const auto& c : a.containers) a.nextContainerId = std::max<uint16_t>(a.nextContainerId, c.id + 1);
    s.nextApplicationId = std::max<uint16_t>(s.nextApplicationId, a.id + 1);
  }
  return s;
}

void writeStateFile(const std::string& path, const TokenState& state) {
  const std::string text = serializeState(state);
  // Kept beside the target, because rename replaces a file atomically only within one file system.
  const std::string tmp = path + ".tmp~";
  // The mode counts only when open creates the file; a leftover temporary file is emptied but
  // keeps its old mode until fchmod.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);  // keys and PIN keys: the owner only, whatever the umask
  size_t done = 0;
  // write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // what is done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  // On failure the temporary file is removed and the previous state file stays as it was.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

// An empty file gives empty text, which parseState refuses for want of its header.
TokenState readStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parseState(text.str());
}

}  // namespace hidsim
