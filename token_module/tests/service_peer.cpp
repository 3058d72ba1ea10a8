// A second host process for the cross-process tests. It takes its device folder and IPC prefix
// from the environment the test set.
//   slots <module path>                 prints the bound slots ("1010") and the attach count
//   hold <module path>                  attaches, prints "ready" and waits to be killed
//   flags <module path> <threads> <n>   n flag reads on slot 0 spread over the threads; exit 0 when all
//   worked
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared_section.h"
#include "slot_table.h"
#include "token_commands.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string mode = argv[1];
  if (!tovelin::processAttach(argv[2])) return 65;
  if (mode == "hold") {
    std::printf("ready %d\n", tovelin::sharedSection().attachCount());
    std::fflush(stdout);
    for (;;) pause();
  }
  if (tovelin::s_Initialize() != 0) return 66;
  if (mode == "slots") {
    uint8_t present[tovelin::kSlotCount];
    tovelin::s_GetSlotList(present);
    for (uint8_t p : present) std::putchar(p ? '1' : '0');
    std::printf(" %d\n", tovelin::sharedSection().attachCount());
    return 0;
  }
  if (mode == "flags" && argc >= 5) {
    int threads = std::atoi(argv[3]);
    int total = std::atoi(argv[4]);
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        while (next.fetch_add(1) < total) {
          uint32_t flags = 0;
          if (tovelin::s_GetTokenFlags(0, &flags) != 0) failures.fetch_add(1);
        }
      });
    for (auto& t : pool) t.join();
    std::printf("failures %d\n", failures.load());
    return failures.load() == 0 ? 0 : 1;
  }
  return 64;
}
