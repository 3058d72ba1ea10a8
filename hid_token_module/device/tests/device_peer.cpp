// hid_device_peer <filter> <path> <count> <seed>: another process on a token. Finds the token of that path
// through the registry, opens it and runs count echo exchanges; exit 0 when every reply was right.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hiddev/device_registry.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string filter = argv[1], path = argv[2];
  const int count = std::atoi(argv[3]);
  const int seed = std::atoi(argv[4]);
  hiddev::dev_refresh(filter);
  hiddev::device_base* device = nullptr;
  for (auto name = hiddev::dev_first(&device, hiddev::STATE_ANY); name;
       name = hiddev::dev_next(&device, hiddev::STATE_ANY))
    if (device->path() == path) break;
  if (!device || hiddev::dev_open(device) != 0) return 3;
  for (int i = 0; i < count; ++i) {
    // Requests of several chunks each, so that two processes would mix them without the lock.
    std::vector<uint8_t> request(150 + i % 60);
    for (size_t k = 0; k < request.size(); ++k) request[k] = static_cast<uint8_t>(seed * 31 + i + k);
    std::vector<uint8_t> reply(2048);
    size_t length = reply.size();
    if (device->transact(request.data(), request.size(), reply.data(), &length) != 0) return 4;
    reply.resize(length);
    request.push_back(0x90);
    request.push_back(0x00);
    if (reply != request) return 5;
  }
  return 0;
}
