// Shared inside the kernel stand-in: the table of counted objects, handles and named events, and the
// helpers its files use. Not part of the platform's interface.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "plat/kernel.h"

namespace plat::kernel::detail {

// One table for every counted object and handle; destroyers run outside its lock.
struct ObjectEntry {
  int refs = 0;
  std::function<void()> destroy;
};

struct ObjectTable {
  std::mutex m;
  std::map<const void*, ObjectEntry> objects;
  std::map<HANDLE, void*> handles;  // handle -> object (kernel objects)
  std::map<HANDLE, int> files;      // handle -> file descriptor
  std::map<std::wstring, KEVENT*> namedEvents;
  uintptr_t nextHandle = 4;

  HANDLE newHandleLocked() {
    nextHandle += 4;
    return reinterpret_cast<HANDLE>(nextHandle);
  }
};

ObjectTable& table();

// Counts a new object with its first references; the destroyer runs when the last one goes.
void registerObject(const void* object, int refs, std::function<void()> destroy);
// Drops one reference without running the destroyer; true when it was the last one.
bool dropReference(const void* object);

// A string the stand-in owns (freed with RtlFreeUnicodeString).
UNICODE_STRING allocUnicode(const std::string& text);

}  // namespace plat::kernel::detail
