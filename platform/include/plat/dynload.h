// Dynamic loading: load a shared library, find its symbols, and find which file a loaded address
// belongs to (the library's own path).
#pragma once
#include <string>

namespace plat {

// An open library handle; closes it when destroyed unless released.
class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  Library(Library&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Library& operator=(Library&& o) noexcept;
  ~Library();

  // Loads path (RTLD_NOW | RTLD_LOCAL). On failure returns false and error() tells why.
  bool open(const std::string& path);
  bool isOpen() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }
  const std::string& error() const { return error_; }

  // Address of an exported symbol, or null. A symbol can be exported with a null address;
  // use has() to tell that from a missing one.
  void* symbol(const char* name) const;
  bool has(const char* name) const;

  // Keeps the library loaded for the rest of the process.
  void* release();
  // Closes the library now.
  void close();

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// Path of the loaded file (executable or shared library) that contains addr; empty when none does.
std::string modulePathOf(const void* addr);

// Folder part of a path including its trailing "/" ("" when the path has no folder).
std::string folderOf(const std::string& path);

}  // namespace plat
