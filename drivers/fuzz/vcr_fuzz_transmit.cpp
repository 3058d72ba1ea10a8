// Fuzzes the reader driver's transmit path as the smart-card stack drives it: a transmit request (the
// protocol header, then the command) through the smart-card library stand-in to the card, with T=0 or
// T=1 selected on the reader. Input: one byte choosing the protocol (bit 0) and the reply buffer's
// length (the rest), then the request.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "TovelinVCR.h"
#include "TovelinVSC.h"
#include "plat/devicemanager.h"
#include "plat/smclib.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
#include "vcr_extension.h"

namespace {

using namespace plat::kernel;
using namespace plat::smclib;

struct Reader {
  testsupport::TempDir drive{"vcrfuzz"};
  DeviceManager dm;
  std::unique_ptr<DeviceHandle> handle;
};

Reader* reader = nullptr;

bool startReader() {
  testsupport::removeTempDirsOnExit();
  reader = new Reader;  // for the process: its worker thread runs until the end
  setDriveFolder('c', reader->drive.path());
  std::string image(tovelin_vsc::kCardImageSize, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i);
  testsupport::writeFile(reader->drive.file("TovelinVSC.bin"), image);
  int node = -1;
  if (reader->dm.loadDriver(tovelin_vcr::driverImage()) != STATUS_SUCCESS ||
      reader->dm.addDevice(tovelin_vcr::kHardwareId, &node) != STATUS_SUCCESS ||
      reader->dm.pnp(node, IRP_MN_START_DEVICE) != STATUS_SUCCESS)
    return false;
  std::string path;
  for (const auto& i : deviceInterfacesOf(reader->dm.physicalDevice(node)))
    if (i.classGuid == tovelin_vcr::kReaderInterfaceClass) path = i.path;
  if (reader->dm.open(path, &reader->handle) != STATUS_SUCCESS) return false;
  // A card in the reader, powered: its answer-to-reset read.
  auto tracking = reader->handle->ioctlAsync(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  if (reader->handle->ioctl(tovelin_vcr::VCR_IOCTL_INSERT_CARD, {}, 0, nullptr) != STATUS_SUCCESS ||
      !tracking->wait(10000))
    return false;
  std::vector<UCHAR> reset(4), atr;
  ULONG cold = SCARD_COLD_RESET;
  memcpy(reset.data(), &cold, 4);
  return reader->handle->ioctl(IOCTL_SMARTCARD_POWER, reset, 32, &atr) == STATUS_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = startReader();
  if (!ready) __builtin_trap();
  if (size < 1) return 0;
  // The reader selects T=0 whatever is asked; T=1 is set here to reach its path.
  SMARTCARD_EXTENSION& sc = tovelin_vcr::deviceExtension(reader->handle->device())->SmartcardExtension;
  sc.CardCapabilities.Protocol.Selected = (data[0] & 1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
  const ULONG replyLength = (data[0] >> 1) * 4;
  std::vector<UCHAR> request(data + 1, data + size), reply;
  NTSTATUS status = reader->handle->ioctl(IOCTL_SMARTCARD_TRANSMIT, request, replyLength, &reply);
  if (reply.size() > replyLength) __builtin_trap();
  // A reply carries the protocol header and at least a status word.
  if (NT_SUCCESS(status) && !reply.empty() && reply.size() < sizeof(SCARD_IO_REQUEST) + 2) __builtin_trap();
  return 0;
}
