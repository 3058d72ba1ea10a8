#include "frame/lock.h"

#include <pthread.h>

#include <atomic>

namespace kmtvxe {
namespace {

// Recursive so an export may call another library function that takes the lock again.
pthread_mutex_t apiMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<bool> started{false};

}  // namespace

void lockApiMutex() { pthread_mutex_lock(&apiMutex); }
void unlockApiMutex() { pthread_mutex_unlock(&apiMutex); }

bool libraryStarted() { return started.load(); }
void setLibraryStarted() { started.store(true); }

}  // namespace kmtvxe
