/*
 * Keeps a Windows-like registry on disk: each key is a folder below its hive's folder in
 * registryDir(), and its values are lines of one file in that folder. Every public function goes
 * through resolve, directly or by registryKeyFolder, which checks the key path and walks it part
 * by part, ignoring case. Only registryCreateKey makes folders; setting a value needs an existing
 * key. Values are read and rewritten as a whole under a file lock, shared for reading and
 * exclusive for updating.
 */
#include "plat/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "plat/settings.h"

namespace plat {
namespace {

constexpr const char* kValuesFile = ".values";

bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for negative values other than EOF, which a signed char
  // can hold.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char* hiveFolder(RegistryHive hive) {
  return hive == RegistryHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Software\App gives the parts Software and App. An empty path, or a leading, trailing or doubled
// backslash, gives an empty part and is refused. So are "." and ".." and slashes, which would lead
// to other folders, a zero byte, which would cut the path short in system calls, and the values
// file's own name. After false, parts may hold the parts before the bad one.
bool splitKey(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string c = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (c.empty() || c == "." || c == ".." || equalNoCase(c, kValuesFile) ||
        c.find('/') != std::string::npos || c.find('\0') != std::string::npos)
      return false;
    parts.push_back(c);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool isRealDir(const std::string& path) {
  struct stat st;
  // lstat makes a symbolic link count as no folder, so the walk does not follow links below the
  // hive.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of folder whose name matches ignoring case; empty when none does.
std::string findEntry(const std::string& folder, const std::string& name) {
  std::string exact = folder + "/" + name;
  // The exact spelling wins when both App and app exist, and saves the scan; otherwise the first
  // match readdir gives is taken.
  if (isRealDir(exact)) return exact;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (equalNoCase(e->d_name, name) && isRealDir(folder + "/" + e->d_name)) {
      found = folder + "/" + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Walks (and with create, makes) the key's folders. 0 or an errno value.
int resolve(RegistryHive hive, const std::string& keyPath, bool create, std::string& folder) {
  // folder is set only on success. When making a key fails midway, the folders already made stay.
  std::vector<std::string> parts;
  if (!splitKey(keyPath, parts)) return EINVAL;
  std::string cur = registryDir() + "/" + hiveFolder(hive);
  if (!isRealDir(cur)) {
    if (!create) return ENOENT;
    std::error_code ec;
    std::filesystem::create_directories(cur, ec);
    if (ec) return ec.value();
  }
  for (const auto& p : parts) {
    std::string next = findEntry(cur, p);
    if (next.empty()) {
      if (!create) return ENOENT;
      next = cur + "/" + p;
      // EEXIST is no failure, as another process may have made the folder since the look-up; the
      // next check makes sure that it is a folder and not a file or link.
      if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      if (!isRealDir(next)) return ENOTDIR;
    }
    cur = next;
  }
  folder = cur;
  return 0;
}

// A raw tab or newline in a name or in data would break the line format, name, tab, data, newline.
// The backslash is doubled so that unescape can tell a real one from an escape: C:\temp is stored
// as C:\\temp.
std::string escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '\\':
        o += "\\\\";
        break;
      case '\t':
        o += "\\t";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\0':
        o += "\\0";
        break;
      default:
        o += c;
    }
  }
  return o;
}

// Each backslash is taken together with the character after it, so C:\\temp gives C:\temp and no
// tab. An unknown escape gives its second character, and a lone backslash at the end is kept.
std::string unescape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      o += s[i];
      continue;
    }
    char c = s[++i];
    o += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
  }
  return o;
}

using Values = std::vector<std::pair<std::string, std::string>>;

// The values file, opened without following links and locked for the caller's read or update.
class ValuesFile {
 public:
  // Only writing creates a missing file; reading one leaves fd() negative. The lock lasts until
  // the destructor closes the descriptor, so an update must read and write through the same
  // object.
  ValuesFile(const std::string& folder, bool write) {
    std::string path = folder + "/" + kValuesFile;
    fd_ = ::open(path.c_str(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, write ? LOCK_EX : LOCK_SH);
  }
  ~ValuesFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ValuesFile(const ValuesFile&) = delete;
  ValuesFile& operator=(const ValuesFile&) = delete;
  int fd() const { return fd_; }

  Values read() const {
    std::string text;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    Values v;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A last line without its newline still counts.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // The first tab is the separator, as escape leaves none in the name. A line without a tab is
      // skipped.
      size_t tab = line.find('\t');
      if (tab != std::string::npos)
        v.emplace_back(unescape(line.substr(0, tab)), unescape(line.substr(tab + 1)));
      start = end + 1;
    }
    return v;
  }

  int write(const Values& v) {
    std::string text;
    for (const auto& [n, d] : v) text += escape(n) + "\t" + escape(d) + "\n";
    // Emptied first, or a shorter text would leave the old one's tail behind it. pwrite then
    // starts at 0, though read() has left the file offset at the old end.
    if (::ftruncate(fd_, 0) != 0) return errno;
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return errno ? errno : EIO;
    return 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Gives an empty string for a missing key and for a malformed path alike.
std::string registryKeyFolder(RegistryHive hive, const std::string& keyPath) {
  std::string folder;
  return resolve(hive, keyPath, false, folder) == 0 ? folder : std::string();
}

bool registryKeyExists(RegistryHive hive, const std::string& keyPath) {
  return !registryKeyFolder(hive, keyPath).empty();
}

// Returns 0 for a key that already exists too. folder may be null, and is left alone on failure.
int registryCreateKey(RegistryHive hive, const std::string& keyPath, std::string* folder) {
  std::string f;
  int rc = resolve(hive, keyPath, true, f);
  if (rc == 0 && folder) *folder = f;
  return rc;
}

// Takes the subkeys and values along with the key; a missing key gives ENOENT.
int registryDeleteKey(RegistryHive hive, const std::string& keyPath) {
  std::string folder;
  if (int rc = resolve(hive, keyPath, false, folder)) return rc;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return ec ? ec.value() : 0;
}

std::vector<std::string> registrySubkeys(RegistryHive hive, const std::string& keyPath) {
  std::vector<std::string> out;
  std::string folder = registryKeyFolder(hive, keyPath);
  if (folder.empty()) return out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The values file is not listed, as it is no folder.
    if (n != "." && n != ".." && isRealDir(folder + "/" + n)) out.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order, so sorting keeps the result the same between calls.
  std::sort(out.begin(), out.end());
  return out;
}

// No value means that the key, its values file or the name is missing; a value set to empty data
// comes back as an empty string.
std::optional<std::string> registryGetValue(RegistryHive hive, const std::string& keyPath,
                                            const std::string& name) {
  std::string folder = registryKeyFolder(hive, keyPath);
  if (folder.empty()) return std::nullopt;
  ValuesFile f(folder, false);
  if (f.fd() < 0) return std::nullopt;
  for (const auto& [n, d] : f.read())
    if (equalNoCase(n, name)) return d;
  return std::nullopt;
}

int registrySetValue(RegistryHive hive, const std::string& keyPath, const std::string& name,
                     const std::string& data) {
  std::string folder;
  if (int rc = resolve(hive, keyPath, false, folder)) return rc;
  // One exclusive lock covers both the read and the write; otherwise two writers could start from
  // the same list and the later one would drop the other's change.
  ValuesFile f(folder, true);
  if (f.fd() < 0) return errno;
  Values v = f.read();
  // An existing value keeps its stored spelling: setting path after Path changes the data under
  // Path.
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return equalNoCase(e.first, name); });
  if (it != v.end())
    it->second = data;
  else
    v.emplace_back(name, data);
  return f.write(v);
}

}  // namespace plat
