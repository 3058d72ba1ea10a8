// Reader devices: creation, plug and play, capabilities, power and removal, driven as the system does.
#include "reader_fixture.h"
#include "vcr_extension.h"

namespace drivers_test {
namespace {

using tovelin_vcr::deviceExtension;

// Leaves SetUp to the fixture, so tests add their own readers and can observe a failed add or
// start.
class ReaderDevice : public ReaderFixture {
 protected:
  // Reads the driver's own record of its state, which the status of a request alone would not
  // reveal.
  ULONG pnpState(int node) { return deviceExtension(dm_.topDevice(node))->pnpState; }
};

TEST_F(ReaderDevice, DescribesItselfThroughTheLibrary) {
  int node = addReader();
  EXPECT_TRUE(interfaceOf(node).enabled);
  EXPECT_EQ(dm_.hardwareIdOf(interfacePath(node)), "Tovelin\\TovelinVCR");
  EXPECT_EQ(pnpState(node), tovelin_vcr::kStarted);
  DEVICE_OBJECT* fdo = dm_.topDevice(node);
  EXPECT_EQ(fdo->DeviceType, FILE_DEVICE_SMARTCARD);
  // The mask covers three flags and expects two, which proves that DO_DEVICE_INITIALIZING was
  // cleared; a device that keeps it cannot be opened.
  EXPECT_EQ(fdo->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
            DO_BUFFERED_IO | DO_POWER_PAGABLE);

  DeviceHandle* h = open(node);
  struct Case {
    ULONG attribute;
    Bytes value;
  };
  // Text attributes include their terminating zero. The serial number is empty, yet the query must
  // succeed with no bytes instead of failing.
  const Case cases[] = {
      {SCARD_ATTR_VENDOR_NAME, Bytes{'T', 'o', 'v', 'e', 'l', 'i', 'n', 0}},
      {SCARD_ATTR_VENDOR_IFD_TYPE, Bytes{'V', 'i', 'r', 't', 'u', 'a', 'l', ' ', 'C', 'a',
                                         'r', 'd', ' ', 'R', 'e', 'a', 'd', 'e', 'r', 0}},
      {SCARD_ATTR_VENDOR_IFD_VERSION, ulongBytes(0x03020001)},
      {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, Bytes{}},
      {SCARD_ATTR_DEVICE_UNIT, ulongBytes(0)},
      {SCARD_ATTR_PROTOCOL_TYPES, ulongBytes(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    Bytes out;
    EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(c.attribute), 32, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, c.value);
  }
  EXPECT_EQ(stateOf(h), SCARD_ABSENT);

  auto& caps = deviceExtension(fdo)->SmartcardExtension.ReaderCapabilities;
  EXPECT_EQ(caps.ReaderType, SCARD_READER_TYPE_VENDOR);
  EXPECT_EQ(caps.MaxIFSD, 254u);
  EXPECT_EQ(caps.DataRatesSupported.Entries, 5);
  // With five entries, index 4 is the last one, so this also checks that the list reaches its
  // declared end.
  EXPECT_EQ(caps.DataRatesSupported.List[4], 115200u);
}

TEST_F(ReaderDevice, RequestsAreBoundedByTheirDeclaredLengths) {
  DeviceHandle* h = open(addReader());
  Bytes out;
  // An attribute request shorter than its 4-byte identifier, and answers that do not fit.
  EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_GET_ATTRIBUTE, Bytes{0x01, 0x00}, 32, &out), STATUS_INVALID_PARAMETER);
  // The vendor name takes seven letters and a zero, 8 bytes in all, so 7 is one too few.
  EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(SCARD_ATTR_VENDOR_NAME), 7, &out),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(out.empty());
  // The unit number is returned as 4 bytes, so 3 must be refused rather than filled in part.
  EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(SCARD_ATTR_DEVICE_UNIT), 3, &out),
            STATUS_BUFFER_TOO_SMALL);
  // The power request is a 4-byte code; a single byte must not be read as if the other three were
  // there.
  EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_POWER, Bytes{1}, 32, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_GET_STATE, {}, 2, &out), STATUS_BUFFER_TOO_SMALL);
  // An unknown attribute has its own status, distinct from the length errors above.
  EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(0x12345), 32, &out), STATUS_NOT_SUPPORTED);
}

TEST_F(ReaderDevice, FourUnitsAndAFifthDeviceFails) {
  std::vector<int> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(addReader());
  // Units are numbered in the order the readers were added, from 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(unitOf(open(nodes[i])), static_cast<ULONG>(i));
  int fifth = -1;
  EXPECT_EQ(dm_.addDevice(tovelin_vcr::kHardwareId, &fifth), STATUS_INSUFFICIENT_RESOURCES);
  // The failed add must leave no node behind, or TearDown would try to remove a reader that never
  // came to be.
  EXPECT_EQ(dm_.nodes().size(), 4u);

  handles_.clear();
  // Units 0, 1 and 3 stay taken, so the reader added next can only get 2, and only if this removal
  // gave it back.
  ASSERT_EQ(dm_.pnp(nodes[2], IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  int next = addReader();
  EXPECT_EQ(unitOf(open(next)), 2u);
}

TEST_F(ReaderDevice, FailedAddDeviceGivesItsUnitBack) {
  // The two injected failures strike at different depths of the add, so each has to undo a
  // different amount of work.
  failPoolAllocation(0);  // the reader extension
  int node = -1;
  EXPECT_EQ(dm_.addDevice(tovelin_vcr::kHardwareId, &node), STATUS_INSUFFICIENT_RESOURCES);
  failPoolAllocation(2);  // the library's reply buffer, after its own data and request buffer
  EXPECT_EQ(dm_.addDevice(tovelin_vcr::kHardwareId, &node), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(dm_.nodes().empty());
  // The unit and the memory are separate things to give back; this checks the memory and the next
  // line the unit.
  EXPECT_EQ(poolBlocksInUse(), baselinePool_);
  // A unit lost in either failed attempt would push this reader to 1 or 2.
  EXPECT_EQ(unitOf(open(addReader())), 0u);
}

TEST_F(ReaderDevice, StartFailureIsReported) {
  int node = -1;
  ASSERT_EQ(dm_.addDevice(tovelin_vcr::kHardwareId, &node), STATUS_SUCCESS);
  // Only the next start fails, so the same node can be started again below.
  dm_.failNextStart(node);
  EXPECT_EQ(dm_.pnp(node, IRP_MN_START_DEVICE), STATUS_UNSUCCESSFUL);
  // A failed start must not leave the reader marked as started, and it has to remain startable.
  EXPECT_EQ(pnpState(node), tovelin_vcr::kNotStarted);
  EXPECT_EQ(dm_.pnp(node, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(pnpState(node), tovelin_vcr::kStarted);
}

TEST_F(ReaderDevice, WaitsForABusThatAnswersLater) {
  int node = -1;
  ASSERT_EQ(dm_.addDevice(tovelin_vcr::kHardwareId, &node), STATUS_SUCCESS);
  // The bus now completes requests after its dispatch has returned. The reader must wait for that
  // completion before it acts on the result, both on start and on the way back to power.
  dm_.answerLater(node, true);
  EXPECT_EQ(dm_.pnp(node, IRP_MN_START_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(pnpState(node), tovelin_vcr::kStarted);
  EXPECT_EQ(dm_.pnp(node, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(dm_.pnp(node, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_EQ(pnpState(node), tovelin_vcr::kStarted);
  EXPECT_EQ(dm_.setSystemPower(node, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(dm_.setSystemPower(node, PowerSystemWorking), STATUS_SUCCESS);
  // setSystemPower must not return before the device itself is back in D0, even with a slow bus.
  EXPECT_EQ(dm_.topDevice(node)->devicePower, PowerDeviceD0);
  // Restores immediate answers before TearDown sends the removal.
  dm_.answerLater(node, false);
}

TEST_F(ReaderDevice, StopAndRemoveQueriesCanBeCancelled) {
  int node = addReader();
  struct Step {
    UCHAR minor;
    ULONG state;
  };
  // One continuous walk: each step starts from the state the previous one left, so entries cannot
  // be reordered freely. Both cancels lead back to started, and a stopped reader can be started
  // again.
  const Step steps[] = {
      {IRP_MN_QUERY_STOP_DEVICE, tovelin_vcr::kStopPending},
      {IRP_MN_CANCEL_STOP_DEVICE, tovelin_vcr::kStarted},
      {IRP_MN_QUERY_REMOVE_DEVICE, tovelin_vcr::kRemovePending},
      {IRP_MN_CANCEL_REMOVE_DEVICE, tovelin_vcr::kStarted},
      {IRP_MN_QUERY_STOP_DEVICE, tovelin_vcr::kStopPending},
      {IRP_MN_STOP_DEVICE, tovelin_vcr::kStopped},
      {IRP_MN_START_DEVICE, tovelin_vcr::kStarted},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(int(s.minor));
    EXPECT_EQ(dm_.pnp(node, s.minor), STATUS_SUCCESS);
    EXPECT_EQ(pnpState(node), s.state);
  }
  // Requests the driver does not handle go to the bus unchanged.
  EXPECT_EQ(dm_.pnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_NOT_SUPPORTED);
}

TEST_F(ReaderDevice, RemovalDisablesTheInterfaceOnce) {
  // A plain removal disables the interface itself, while after a surprise removal that has already
  // happened and the removal must not repeat it. The count below is 1 in both rounds.
  for (bool surprise : {false, true}) {
    SCOPED_TRACE(surprise);
    int node = addReader();
    // Both pointers are taken while the stack is complete; once the reader has detached, the top
    // of the stack is the physical device.
    DEVICE_OBJECT* pdo = dm_.physicalDevice(node);
    DEVICE_OBJECT* fdo = dm_.topDevice(node);
    if (surprise) {
      EXPECT_EQ(dm_.pnp(node, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
      EXPECT_FALSE(interfaceOf(node).enabled);
    }
    // The removal goes to the reader by hand, so that the interface can be read before the device
    // manager drops the physical device with it.
    IRP* irp = IoAllocateIrp(fdo->StackSize);
    // The sender fills the next stack location because IoCallDriver moves on to it before it calls
    // the driver.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_REMOVE_DEVICE;
    EXPECT_EQ(IoCallDriver(fdo, irp), STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_EQ(interfaceOf(node).disableCount, 1);
    EXPECT_EQ(IoGetAttachedDevice(pdo), pdo);                        // the reader left the stack
    EXPECT_EQ(dm_.pnp(node, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);  // the bus's part: the PDO goes
    EXPECT_TRUE(dm_.nodes().empty());
  }
}

TEST_F(ReaderDevice, NoNewOpenOrRequestAfterRemoval) {
  int node = addReader();
  std::unique_ptr<DeviceHandle> h;
  ASSERT_EQ(dm_.open(interfacePath(node), &h), STATUS_SUCCESS);
  // The path is looked up through the physical device, so it has to be saved before the removal.
  std::string path = interfacePath(node);
  ASSERT_EQ(dm_.pnp(node, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  // Three ways in, three answers: a create on the old device finds no device, a request on the
  // open handle finds a deletion pending, and the saved path no longer resolves.
  EXPECT_EQ(h->createAgain(), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(h->ioctl(IOCTL_SMARTCARD_GET_STATE, {}, 4, nullptr), STATUS_DELETE_PENDING);
  std::unique_ptr<DeviceHandle> again;
  EXPECT_EQ(dm_.open(path, &again), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ReaderDevice, Capabilities) {
  int node = addReader();
  DEVICE_CAPABILITIES wrongVersion;
  // Version and size are spoiled one at a time, so each check has to refuse on its own.
  wrongVersion.Version = 2;
  EXPECT_EQ(dm_.queryCapabilities(node, &wrongVersion), STATUS_UNSUCCESSFUL);
  DEVICE_CAPABILITIES tooSmall;
  tooSmall.Size = 60;
  EXPECT_EQ(dm_.queryCapabilities(node, &tooSmall), STATUS_UNSUCCESSFUL);

  DEVICE_CAPABILITIES caps;
  // The fields are seeded with values that the answer must either keep or replace: D0 for
  // Sleeping2 survives, D2 for Sleeping3 becomes D3, and the latency of 100 becomes 0.
  caps.DeviceState[PowerSystemSleeping2] = PowerDeviceD0;  // kept
  caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  caps.DeviceD2 = caps.WakeFromD0 = caps.WakeFromD3 = 1;
  caps.D1Latency = 100;
  EXPECT_EQ(dm_.queryCapabilities(node, &caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping1], PowerDeviceD3);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping2], PowerDeviceD0);
  EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
  EXPECT_EQ(caps.D1Latency, 0u);
  EXPECT_EQ(caps.DeviceD1, 1u);
  // The OR folds five flags into one check, which fails if any of them is set. Three of them were
  // set to 1 above.
  EXPECT_EQ(caps.DeviceD2 | caps.WakeFromD0 | caps.WakeFromD1 | caps.WakeFromD2 | caps.WakeFromD3, 0u);
}

TEST_F(ReaderDevice, SystemSleepWithoutACard) {
  int node = addReader();
  DEVICE_OBJECT* fdo = dm_.topDevice(node);
  auto* reader = deviceExtension(fdo)->SmartcardExtension.ReaderExtension;
  EXPECT_EQ(dm_.querySystemPower(node, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(dm_.setSystemPower(node, PowerSystemSleeping3), STATUS_SUCCESS);
  // The system request alone must make the reader send itself a device power request, here down to
  // D3.
  EXPECT_EQ(fdo->devicePower, PowerDeviceD3);
  EXPECT_EQ(fdo->systemPower, PowerSystemSleeping3);
  EXPECT_EQ(reader->cardPower, tovelin_vcr::kCardPoweredDown);
  // Already down: a second sleep asks for nothing.
  EXPECT_EQ(dm_.setSystemPower(node, PowerSystemHibernate), STATUS_SUCCESS);
  EXPECT_EQ(dm_.setSystemPower(node, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(fdo->devicePower, PowerDeviceD0);
  EXPECT_EQ(fdo->systemPower, PowerSystemWorking);
  // The card's power record follows the device even with no card in, and the state read next must
  // still be absent.
  EXPECT_EQ(reader->cardPower, tovelin_vcr::kCardPowered);
  EXPECT_EQ(stateOf(open(node)), SCARD_ABSENT);
}

TEST_F(ReaderDevice, UnloadDeletesDevicesLeftBehind) {
  int node = addReader();
  DeviceHandle* h = open(node);
  setCard(h, true);  // a worker and its events to release too
  // Handles are closed before the driver goes, which also leaves h dangling from here on.
  handles_.clear();
  dm_.unloadDriver();
  // Checked right after the unload, so the worker must have ended by the time unloadDriver
  // returns, not at some later point.
  EXPECT_EQ(systemThreadsRunning(), 0u);
  EXPECT_EQ(dm_.pnp(node, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);  // only the bus is left to answer
}

}  // namespace
}  // namespace drivers_test
