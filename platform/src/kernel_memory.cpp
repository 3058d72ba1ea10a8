// Pool allocations of the kernel stand-in, counted so tests see what a driver left behind.
#include <cstdlib>
#include <map>
#include <mutex>

#include "plat/kernel.h"

namespace plat::kernel {

namespace {

struct Pool {
  std::mutex m;
  std::map<void*, ULONG> blocks;
  int failAfter = -1;  // allocations still to succeed before one fails; negative: none fails
};
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

// ---- pool

void* ExAllocatePoolWithTag(POOL_TYPE, size_t bytes, ULONG tag) {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.m);
  if (p.failAfter >= 0 && p.failAfter-- == 0) return nullptr;
  void* block = malloc(bytes ? bytes : 1);
  if (block) p.blocks[block] = tag;
  return block;
}

void ExFreePoolWithTag(void* block, ULONG) { ExFreePool(block); }

void ExFreePool(void* block) {
  if (!block) return;
  auto& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.blocks.erase(block);
  }
  free(block);
}

size_t poolBlocksInUse() {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.m);
  return p.blocks.size();
}

void failPoolAllocation(int succeeding) {
  auto& p = pool();
  std::lock_guard<std::mutex> lock(p.m);
  p.failAfter = succeeding;
}

}  // namespace plat::kernel
