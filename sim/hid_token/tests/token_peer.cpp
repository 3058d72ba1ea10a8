// hid_token_peer <filter> <path> <rounds> <app id> <file> <content hex>: another process on a token.
// Finds the token of that path through the registry and, holding the named mutex of the filter as the
// smart-key API does, reads the file and the device information each round; exit 0 when every answer
// was right.
#include <plat/namedmutex.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hiddev/device_registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool exchange(hiddev::device_base* d, const Bytes& apdu, Bytes& reply) {
  reply.assign(2048, 0);
  size_t length = reply.size();
  if (d->transact(apdu.data(), apdu.size(), reply.data(), &length) != 0 || length < 2) return false;
  reply.resize(length);
  return reply[length - 2] == 0x90 && reply[length - 1] == 0x00;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string filter = argv[1], path = argv[2], name = argv[5], hex = argv[6];
  const int rounds = std::atoi(argv[3]);
  const unsigned app = static_cast<unsigned>(std::atoi(argv[4]));
  Bytes content;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    content.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));

  hiddev::dev_refresh(filter);
  hiddev::device_base* device = nullptr;
  for (auto n = hiddev::dev_first(&device, hiddev::STATE_ANY); n;
       n = hiddev::dev_next(&device, hiddev::STATE_ANY))
    if (device->path() == path) break;
  if (!device || hiddev::dev_open(device) != 0) return 3;
  // The time-out the command layer sets before every exchange: a transport keeps its short wait from
  // construction (120 ms on the CD-ROM) until told, and a loaded machine answers later than that.
  device->set_timeout(0);
  plat::NamedMutex api;
  if (!api.open("Global\\" + filter)) return 3;

  const size_t n = content.size();
  Bytes read = {0x80,
                0x38,
                0,
                0,
                0,
                0,
                static_cast<uint8_t>(8 + name.size()),
                static_cast<uint8_t>(app >> 8),
                static_cast<uint8_t>(app),
                0,
                0,
                static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n),
                0,
                static_cast<uint8_t>(name.size())};
  read.insert(read.end(), name.begin(), name.end());
  read.push_back(static_cast<uint8_t>(n >> 8));
  read.push_back(static_cast<uint8_t>(n));
  const Bytes info = {0x80, 0x04, 0, 0, 0, 0, 0};
  for (int i = 0; i < rounds; ++i) {
    Bytes reply;
    if (api.lock(-1) != plat::NamedMutex::Wait::Acquired) return 4;
    const bool fileOk = exchange(device, read, reply) && Bytes(reply.begin(), reply.end() - 2) == content;
    const bool infoOk = exchange(device, info, reply) && reply.size() == 290;
    api.unlock();
    if (!fileOk || !infoOk) {
      std::fprintf(stderr, "round %d: the %s was not answered right\n", i,
                   fileOk ? "device information" : "file");
      return 5;
    }
  }
  return 0;
}
