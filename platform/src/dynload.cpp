#include "plat/dynload.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace plat {
namespace {

// dlerror() is a per-thread state shared with every other dl* caller in the thread; a lookup
// must clear it, call dlsym and read it back without anything in between.
struct SymbolLookup {
  void* address = nullptr;
  bool found = false;
};

SymbolLookup lookup(void* handle, const char* name) {
  SymbolLookup r;
  if (!handle || !name) return r;
  dlerror();
  r.address = dlsym(handle, name);
  r.found = dlerror() == nullptr;
  return r;
}

}  // namespace

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    error_ = std::move(o.error_);
    o.handle_ = nullptr;
  }
  return *this;
}

Library::~Library() { close(); }

bool Library::open(const std::string& path) {
  close();
  error_.clear();
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "cannot load library";
    return false;
  }
  return true;
}

void* Library::symbol(const char* name) const { return lookup(handle_, name).address; }

bool Library::has(const char* name) const { return lookup(handle_, name).found; }

void* Library::release() {
  void* h = handle_;
  handle_ = nullptr;
  return h;
}

void Library::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

std::string modulePathOf(const void* addr) {
  Dl_info info{};
  if (!addr || dladdr(addr, &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
  std::string name = info.dli_fname;
  // The main program is reported by the name it was started with; make it absolute.
  char resolved[PATH_MAX];
  if (name.find('/') == std::string::npos || name[0] != '/') {
    if (realpath(name.c_str(), resolved)) return resolved;
  }
  return name;
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace plat
