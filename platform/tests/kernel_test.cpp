// The kernel stand-in: request completion through a device stack, cancellation, named events, system
// threads, files on a mapped drive, and the smart-card library's reading of an ATR.
#include "plat/kernel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plat/smclib.h"

namespace {

using namespace plat::kernel;

// A two-device stack: the lower driver answers later from another thread; the upper one passes the
// request down, waits for it and completes it itself, as drivers commonly do.
struct Stack {
  // The devices point at these drivers, so the drivers must outlive them; the destructor deletes
  // the devices before its members go.
  DRIVER_OBJECT lowerDriver, upperDriver;
  DEVICE_OBJECT* lower = nullptr;
  DEVICE_OBJECT* upper = nullptr;
  // Static because the completion routine gets no Stack, so entries outlast a stack and a test
  // clears it before use.
  static inline std::vector<std::string> trail;

  static NTSTATUS lowerDispatch(DEVICE_OBJECT*, IRP* irp) {
    // Marked before the thread starts, as the thread may complete the request at once.
    IoMarkIrpPending(irp);
    std::thread([irp] {
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 7;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }).detach();
    return STATUS_PENDING;
  }
  // Runs on the lower driver's thread when that driver completes the request.
  // STATUS_MORE_PROCESSING_REQUIRED stops the completion here, which leaves the request to
  // upperDispatch to finish. The note in trail precedes KeSetEvent, because the waiter may go on
  // the moment the event is set.
  static NTSTATUS upperDone(DEVICE_OBJECT* device, IRP* irp, void* context) {
    trail.push_back(device->DriverObject->name + (irp->PendingReturned ? " pending" : " done"));
    KeSetEvent(static_cast<KEVENT*>(context), 0, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  static NTSTATUS upperDispatch(DEVICE_OBJECT* device, IRP* irp) {
    // Lies on this stack, so the function must not return before upperDone has set it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, 0);
    // The copy comes before the completion routine is set, since the routine is stored in the next
    // location and copying afterwards would clear its flags.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three ones ask for the call on success, on error and on cancellation, so the wait below
    // ends whatever the outcome.
    IoSetCompletionRoutine(irp, upperDone, &done, 1, 1, 1);
    if (IoCallDriver(device->lowerDevice, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
    irp->IoStatus.Information += 1;
    // Read before completing, because the request may be freed by its owner once it is completed.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  Stack() {
    lowerDriver.name = "lower";
    upperDriver.name = "upper";
    lowerDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = lowerDispatch;
    upperDriver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = upperDispatch;
    IoCreateDevice(&lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &lower);
    IoCreateDevice(&upperDriver, 16, nullptr, FILE_DEVICE_UNKNOWN, 0, 0, &upper);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
  }
  ~Stack() {
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
  }
};

TEST(KernelIrp, CompletionWalksUpTheStackOnce) {
  Stack stack;
  EXPECT_EQ(IoGetAttachedDevice(stack.lower), stack.upper);
  // The lower device needs one stack location and attaching adds one for the upper: 1 + 1 = 2.
  EXPECT_EQ(stack.upper->StackSize, 2u);
  IRP* irp = IoAllocateIrp(stack.upper->StackSize);
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  std::atomic<int> finished{0};
  irp->onCompleted = [&](IRP*) { ++finished; };
  Stack::trail.clear();
  EXPECT_EQ(IoCallDriver(stack.upper, irp), STATUS_SUCCESS);
  EXPECT_EQ(finished, 1);
  // The lower driver's 7 plus the 1 that the upper adds after its wait.
  EXPECT_EQ(irp->IoStatus.Information, 8u);
  EXPECT_EQ(Stack::trail, std::vector<std::string>{"upper pending"});
  IoFreeIrp(irp);
}

// Is called with the cancel spin lock held. Releasing it with the saved level comes first, so that
// the completion runs without the lock and the level returns to PASSIVE_LEVEL, which the test
// checks.
void cancelRoutine(DEVICE_OBJECT*, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST(KernelIrp, CancelRunsTheRoutineOnce) {
  IRP* irp = IoAllocateIrp(1);
  int finished = 0;
  irp->onCompleted = [&](IRP*) { ++finished; };
  EXPECT_FALSE(IoCancelIrp(irp));  // no routine: only marked
  EXPECT_TRUE(irp->Cancel);
  // Setting a routine on a request already marked does not run it; the next IoCancelIrp does, and
  // takes the routine away, so the one after finds none and returns false.
  IoSetCancelRoutine(irp, cancelRoutine);
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  IoFreeIrp(irp);
}

TEST(KernelObjects, NamedEventsLiveAsLongAsTheirHandlesAndReferences) {
  size_t before = kernelObjectsAlive();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"\\BaseNamedObjects\\KernelTestEvent");
  HANDLE a, b;
  PKEVENT first = IoCreateSynchronizationEvent(&name, &a);
  PKEVENT second = IoCreateSynchronizationEvent(&name, &b);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // This reference alone keeps the event alive once both handles are closed, so it can still be
  // opened by name.
  ObReferenceObject(first);
  ZwClose(a);
  ZwClose(b);
  PKEVENT opened = openNamedEvent(L"\\BaseNamedObjects\\KernelTestEvent");
  EXPECT_EQ(opened, first);
  ObDereferenceObject(opened);

  // A synchronization event lets one waiter through and resets.
  KeSetEvent(first, 0, 0);
  EXPECT_EQ(KeWaitForSingleObject(first, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
  LARGE_INTEGER shortWait;
  shortWait.QuadPart = -10 * 1000;  // 1 ms
  EXPECT_EQ(KeWaitForSingleObject(first, Executive, KernelMode, 0, &shortWait), STATUS_TIMEOUT);

  ObDereferenceObject(first);
  EXPECT_EQ(openNamedEvent(L"\\BaseNamedObjects\\KernelTestEvent"), nullptr);
  EXPECT_EQ(kernelObjectsAlive(), before);
  EXPECT_EQ(ZwClose(a), STATUS_INVALID_HANDLE);
}

// Sets its priority before it waits, so the value can still be read from the thread object after
// the thread has ended.
void threadBody(void* context) {
  KeSetPriorityThread(KeGetCurrentThread(), 16);
  KeWaitForSingleObject(static_cast<KEVENT*>(context), Executive, KernelMode, 0, nullptr);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(KernelObjects, SystemThreadsEndAndGoWithTheirLastReference) {
  size_t before = kernelObjectsAlive();
  KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, 0);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, threadBody, &go),
            STATUS_SUCCESS);
  void* object = nullptr;
  // Turns the handle into a counted reference, so the thread object stays after ZwClose and can be
  // waited on and asked for its priority.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
  ZwClose(handle);
  auto* thread = static_cast<PKTHREAD>(object);
  LARGE_INTEGER shortWait;
  shortWait.QuadPart = -10 * 1000;
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, 0, &shortWait), STATUS_TIMEOUT);
  EXPECT_EQ(systemThreadsRunning(), 1u);
  KeSetEvent(&go, 0, 0);
  // A thread object is signalled when the thread ends. Waiting here also keeps go, which lies on
  // this stack, alive for as long as the thread uses it.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeQueryPriorityThread(thread), 16);
  EXPECT_EQ(systemThreadsRunning(), 0u);
  ObDereferenceObject(thread);
  EXPECT_EQ(kernelObjectsAlive(), before);
}

TEST(KernelFiles, PathsStayOnTheirDrive) {
  char tmpl[] = "/tmp/velmorin-kernel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  setDriveFolder('C', dir);
  EXPECT_EQ(driveFolder('c'), dir);
  struct Case {
    const wchar_t* name;
    NTSTATUS status;
  };
  const Case cases[] = {
      {L"\\??\\c:\\image.bin", STATUS_SUCCESS},
      {L"\\??\\C:\\other.bin", STATUS_SUCCESS},  // drive letters in either case
      {L"\\??\\c:\\..\\escape.bin", STATUS_OBJECT_NAME_NOT_FOUND},
      {L"c:\\image.bin", STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\??\\c:\\", STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\??\\c:\\missing\\image.bin", STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toAscii(c.name));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, c.name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io;
    EXPECT_EQ(ZwCreateFile(&file, FILE_READ_DATA | FILE_WRITE_DATA, &attributes, &io, nullptr, 0, 0,
                           FILE_OPEN_IF, 0, nullptr, 0),
              c.status);
    if (NT_SUCCESS(c.status)) {
      char buffer[4];
      EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 4, nullptr, nullptr),
                STATUS_END_OF_FILE);
      EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, "abcd", 4, nullptr, nullptr),
                STATUS_SUCCESS);
      // No call gives an offset, yet this read finds the bytes just written, so reading does not
      // start where the write ended.
      EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 4, nullptr, nullptr),
                STATUS_SUCCESS);
      EXPECT_EQ(io.Information, 4u);
      EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    }
  }
  std::ifstream f(dir + "/image.bin");
  EXPECT_TRUE(f.good());
}

TEST(KernelFiles, DriveCIsTheDriveFolderSetting) {
  setenv("VELMORIN_DRIVE_DIR", "/tmp/velmorin-drive-c", 1);
  EXPECT_EQ(driveFolder('C'), "/tmp/velmorin-drive-c");
  // The setting covers drive C alone; another drive gets the default folder, named with its
  // lower-case letter.
  EXPECT_EQ(driveFolder('d'), "/var/lib/velmorin/drive_d");
  unsetenv("VELMORIN_DRIVE_DIR");
  EXPECT_EQ(driveFolder('c'), "/var/lib/velmorin/drive_c");
  // A folder a caller set takes precedence.
  setDriveFolder('c', "/tmp/elsewhere");
  setenv("VELMORIN_DRIVE_DIR", "/tmp/velmorin-drive-c", 1);
  EXPECT_EQ(driveFolder('c'), "/tmp/elsewhere");
  unsetenv("VELMORIN_DRIVE_DIR");
}

TEST(SmartcardLibrary, ReadsTheProtocolsOfAnAtr) {
  using namespace plat::smclib;
  struct Case {
    std::vector<UCHAR> atr;
    NTSTATUS status;
    ULONG protocols;
  };
  const Case cases[] = {
      {{0x3B, 0x8E, 0x40, 0x14, 0x48, 'T', 'o', 'v', 'e', 'l', 'i', 'n', ' ', 'V', ' ', 'R', ' ', '0'},
       STATUS_SUCCESS,
       SCARD_PROTOCOL_T0},
      {{0x3B, 0x02, 0x41, 0x42}, STATUS_SUCCESS, SCARD_PROTOCOL_T0},               // no TD: T=0
      {{0x3B, 0x81, 0x81, 0x31, 0xFE, 0x45, 0x00}, STATUS_UNRECOGNIZED_MEDIA, 0},  // T=1 lacks its check byte
      {{0x3B, 0x80, 0x01, 0x00}, STATUS_SUCCESS, SCARD_PROTOCOL_T1},               // T=1 with its check byte
      {{0x3B, 0x8E, 0x40, 0x14, 0x48}, STATUS_UNRECOGNIZED_MEDIA, 0},              // cut short
      {{0x12, 0x00}, STATUS_UNRECOGNIZED_MEDIA, 0},                                // no TS
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.atr));
    // New for each case, so a protocol found earlier cannot carry over.
    SMARTCARD_EXTENSION ext;
    // The buffer has to hold the longest case, 18 bytes. Length is set to the exact count, which
    // is how the card library can tell that an ATR was cut short.
    memcpy(ext.CardCapabilities.ATR.Buffer, c.atr.data(), c.atr.size());
    ext.CardCapabilities.ATR.Length = static_cast<UCHAR>(c.atr.size());
    EXPECT_EQ(SmartcardUpdateCardCapabilities(&ext), c.status);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(ext.CardCapabilities.Protocol.Supported, c.protocols);
    }
  }
}

}  // namespace
