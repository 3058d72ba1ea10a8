// Storage for a module-wide object that is built on first use and never destroyed.
//
// Host threads and the module's unload code may still use such an object while the process's
// static destructors run at exit, so none may run for it. Its memory is part of the module image,
// so unloading the module leaves nothing behind; what the object owns elsewhere is given back by
// the unload code (processUnload).
#pragma once

#include <mutex>
#include <new>

namespace tovelin {

template <class T>
class Forever {
 public:
  constexpr Forever() = default;
  T& get() {
    std::call_once(built_, [this] { new (storage_) T(); });
    return *std::launder(reinterpret_cast<T*>(storage_));
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T)] = {};
  std::once_flag built_;
};

}  // namespace tovelin
