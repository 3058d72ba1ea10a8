// The virtual card: vendor requests, card events and tracking, power, reset, protocol and transmission.
#include <fstream>
#include <thread>

#include "reader_fixture.h"
#include "vcr_extension.h"

namespace drivers_test {
namespace {

using namespace tovelin_vcr;

// Gives each test one started reader with no card in it. The helpers act on whatever reader h_
// points to, so a test can aim them at another one by changing h_.
class VirtualCard : public ReaderFixture {
 protected:
  // The base SetUp must come first: it loads the driver and takes the pool and object baselines,
  // so all that addReader allocates counts as something TearDown expects to be released.
  void SetUp() override {
    ReaderFixture::SetUp();
    node_ = addReader();
    h_ = open(node_);
  }

  // Looks the extension up anew through the top device on each call, so it works only while the
  // node still has its reader on the stack.
  READER_EXTENSION* reader() {
    return deviceExtension(dm_.topDevice(node_))->SmartcardExtension.ReaderExtension;
  }

  // Puts the 8-byte protocol header, T=0 and its own length, before the command. The result is the
  // whole reply, so on success it starts with a header too and outLength must leave room for it.
  Bytes transmit(const Bytes& apdu, ULONG outLength = 300, NTSTATUS expected = STATUS_SUCCESS) {
    Bytes in(8);
    SCARD_IO_REQUEST header{SCARD_PROTOCOL_T0, 8};
    memcpy(in.data(), &header, 8);
    in.insert(in.end(), apdu.begin(), apdu.end());
    Bytes out;
    EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_TRANSMIT, in, outLength, &out), expected);
    return out;
  }

  Bytes reset(ULONG outLength, NTSTATUS expected = STATUS_SUCCESS) {
    Bytes out;
    EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_POWER, ulongBytes(SCARD_COLD_RESET), outLength, &out), expected);
    return out;
  }

  int node_ = -1;
  DeviceHandle* h_ = nullptr;
};

TEST_F(VirtualCard, InsertStartsTheWorkerAndASecondInsertChangesNothing) {
  // Starting a reader creates no thread; the first insertion does.
  EXPECT_EQ(reader()->workerThread, nullptr);
  setCard(h_, true);
  EXPECT_EQ(stateOf(h_), SCARD_SWALLOWED);
  ASSERT_NE(reader()->workerThread, nullptr);
  EXPECT_EQ(KeQueryPriorityThread(reader()->workerThread), 16);
  PKEVENT insert = openNamedEvent(L"\\BaseNamedObjects\\INSERT_EVENT_0");
  ASSERT_NE(insert, nullptr);
  // The name must lead to the very event the reader holds, since another process signals the card
  // through that name.
  EXPECT_EQ(insert, reader()->insertEvent.event);
  // Opening by name took a reference. Kept, it would hold the event alive past the reader and fail
  // the object count in TearDown.
  ObDereferenceObject(insert);
  PKTHREAD worker = reader()->workerThread;

  EXPECT_EQ(ioctl(h_, VCR_IOCTL_INSERT_CARD), STATUS_SUCCESS);
  // The same thread object shows that the second request reused the worker instead of starting
  // another.
  EXPECT_EQ(reader()->workerThread, worker);
  EXPECT_EQ(stateOf(h_), SCARD_SWALLOWED);
  EXPECT_EQ(reader()->cardPresent, 1u);
  // A present card answers presence at once.
  auto tracking = h_->ioctlAsync(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  EXPECT_TRUE(tracking->completed());
  EXPECT_EQ(tracking->status(), STATUS_SUCCESS);
}

TEST_F(VirtualCard, AWorkerThatCannotStartLeavesNothingBehind) {
  // Makes thread creation fail after the request has begun its setup, so the insert event must be
  // undone on the way out.
  failNextSystemThread();
  Bytes out;
  EXPECT_EQ(ioctl(h_, VCR_IOCTL_INSERT_CARD, {}, 8, &out), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader()->insertEvent.event, nullptr);
  // Looking the name up as well catches an event that was dropped from the extension but never
  // released.
  EXPECT_EQ(openNamedEvent(insertEventName(0)), nullptr);
  // The next request starts it.
  setCard(h_, true);
}

TEST_F(VirtualCard, AnInsertRequestDuringTheInsertionLeavesNoSecondInsertion) {
  EXPECT_EQ(ioctl(h_, VCR_IOCTL_REMOVE_CARD), STATUS_SUCCESS);
  // One full insertion and removal leaves a running worker that waits for the next insert, which
  // is the state the race below needs.
  setCard(h_, true);
  setCard(h_, false);
  // Hold the worker between taking the insert event and changing the card, while the service inserts
  // again then (from its own thread: nothing here waits on a lock under another).
  auto& lock = deviceExtension(dm_.topDevice(node_))->SmartcardExtension.OsData->SpinLock;
  PKEVENT insert = reader()->insertEvent.event;
  KIRQL irql;
  // The worker needs this lock to mark the card present, so while it is held the worker can take
  // the insert event but get no further.
  KeAcquireSpinLock(&lock, &irql);
  std::thread service([&] {
    EXPECT_EQ(ioctl(h_, VCR_IOCTL_INSERT_CARD), STATUS_SUCCESS);
    while (KeReadStateEvent(insert)) std::this_thread::yield();   // the worker took it
    EXPECT_EQ(ioctl(h_, VCR_IOCTL_INSERT_CARD), STATUS_SUCCESS);  // card not yet present: signalled again
  });
  // Joining before the lock is released makes sure that both requests have finished while the card
  // still reads absent.
  service.join();
  EXPECT_EQ(KeReadStateEvent(insert), 1);
  KeReleaseSpinLock(&lock, irql);

  auto present = h_->ioctlAsync(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  ASSERT_TRUE(present->wait(5000));
  // The worker now waits for a removal; the second request left nothing for after it.
  while (reader()->cardPresent == 0) std::this_thread::yield();
  // Finishing the insertion must also clear the second signal. Left set, it would bring the card
  // back right after the removal below, and the state would not stay absent.
  EXPECT_EQ(KeReadStateEvent(insert), 0);
  setCard(h_, false);
  EXPECT_EQ(stateOf(h_), SCARD_ABSENT);
}

TEST_F(VirtualCard, RemoveThenInsertCompletesBothTrackingRequests) {
  // A removal before any insertion only sets the worker up.
  EXPECT_EQ(ioctl(h_, VCR_IOCTL_REMOVE_CARD), STATUS_SUCCESS);
  // The request succeeds although no thread exists yet; the insertion below starts one.
  EXPECT_EQ(reader()->workerThread, nullptr);
  setCard(h_, true);
  // Several rounds show that the worker goes back to waiting after each event instead of serving
  // just one.
  for (int round = 0; round < 3; ++round) {
    setCard(h_, false);
    EXPECT_EQ(stateOf(h_), SCARD_ABSENT);
    // Were this request remembered, the worker would take the card out again after the next
    // insertion and the swallowed state would not hold.
    EXPECT_EQ(ioctl(h_, VCR_IOCTL_REMOVE_CARD), STATUS_SUCCESS);  // absent already: ignored
    setCard(h_, true);
    EXPECT_EQ(stateOf(h_), SCARD_SWALLOWED);
  }
}

TEST_F(VirtualCard, EachUnitHasItsOwnEventsAndAtr) {
  std::vector<DeviceHandle*> readers{h_};
  // Starts at 1 because SetUp has already added unit 0.
  for (int i = 1; i < 4; ++i) readers.push_back(open(addReader()));
  for (ULONG unit = 0; unit < 4; ++unit) {
    SCOPED_TRACE(unit);
    // reset sends through h_, so the helper is pointed at this unit's reader.
    h_ = readers[unit];
    setCard(h_, true);
    Bytes atr = reset(18);
    // These 17 bytes are the same for all units; the digit added below makes 18, ending in '0' for
    // unit 0 and '3' for unit 3.
    Bytes expected{0x3B, 0x8E, 0x40, 0x14, 0x48, 'T', 'o', 'v', 'e', 'l', 'i', 'n', ' ', 'V', ' ', 'R', ' '};
    expected.push_back(static_cast<UCHAR>('0' + unit));
    EXPECT_EQ(atr, expected);
    Bytes attribute;
    EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(SCARD_ATTR_ATR_STRING), 32, &attribute),
              STATUS_SUCCESS);
    EXPECT_EQ(attribute, expected);
    PKEVENT remove = openNamedEvent(removeEventName(unit));
    EXPECT_NE(remove, nullptr);
    if (remove) ObDereferenceObject(remove);
  }
  // A number beyond the four units still gives one of their names: 7 leads to unit 3.
  EXPECT_EQ(insertEventName(7), L"\\BaseNamedObjects\\INSERT_EVENT_3");
}

TEST_F(VirtualCard, ResetPowerDownAndProtocol) {
  setCard(h_, true);
  // The answer-to-reset takes 18 bytes, so 17 is the largest buffer that must be refused.
  reset(17, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(reset(18).size(), 18u);
  EXPECT_EQ(reader()->cardPower, kCardPowered);
  // A reference into the device extension, not a copy, so the check of Protocol.Selected further
  // down sees the value the later request stored.
  auto& card = deviceExtension(dm_.topDevice(node_))->SmartcardExtension.CardCapabilities;
  EXPECT_EQ(card.ATR.Length, 18);
  EXPECT_EQ(card.Protocol.Supported, SCARD_PROTOCOL_T0);

  Bytes out;
  EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_POWER, ulongBytes(SCARD_POWER_DOWN), 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(stateOf(h_), SCARD_PRESENT);
  EXPECT_EQ(reader()->cardPower, kCardPoweredDown);
  // 7 is none of the defined power requests, and the refusal must not depend on the buffer, which
  // is large enough here.
  EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_POWER, ulongBytes(7), 32, &out), STATUS_UNSUCCESSFUL);

  // A card taken out and put back after a power-down reads present, not swallowed.
  setCard(h_, false);
  setCard(h_, true);
  EXPECT_EQ(stateOf(h_), SCARD_PRESENT);

  // Whatever is asked, T=0 is selected.
  EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_SET_PROTOCOL, ulongBytes(SCARD_PROTOCOL_T1), 4, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, ulongBytes(SCARD_PROTOCOL_T0));
  EXPECT_EQ(card.Protocol.Selected, SCARD_PROTOCOL_T0);
  // The selected protocol is returned as a 4-byte value, which two bytes cannot hold.
  EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_SET_PROTOCOL, ulongBytes(SCARD_PROTOCOL_T1), 2, &out),
            STATUS_BUFFER_TOO_SMALL);
}

TEST_F(VirtualCard, TransmitIsAnsweredByTheCardImage) {
  {
    // Byte i holds 0x80 + i, so an answer shows which offsets it came from. The braces close the
    // stream, and so flush it, before the driver opens the file.
    std::ofstream f(tmp_.file("TovelinVSC.bin"), std::ios::binary);
    for (int i = 0; i < 128; ++i) f.put(static_cast<char>(0x80 + i));
  }
  setCard(h_, true);
  reset(18);
  // No protocol yet: nothing is sent and nothing comes back.
  EXPECT_TRUE(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}).empty());
  Bytes out;
  ASSERT_EQ(
      ioctl(h_, IOCTL_SMARTCARD_SET_PROTOCOL, ulongBytes(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4, &out),
      STATUS_SUCCESS);

  const Bytes header{SCARD_PROTOCOL_T0, 0, 0, 0, 8, 0, 0, 0};
  // Each expected answer below is just the card's part; the reader returns the protocol header in
  // front of it.
  auto withHeader = [&](Bytes answer) {
    answer.insert(answer.begin(), header.begin(), header.end());
    return answer;
  };
  struct Case {
    Bytes apdu;
    Bytes answer;
  };
  // The order matters: the write puts 11 22 at offsets 1 and 2, and the last read shows them
  // between the untouched 80 and 83. In the first case P1 = 10 gives 0x80 + 10 = 0x8A.
  const Case cases[] = {
      {{0x00, 0xB0, 10, 0, 4}, {0x8A, 0x8B, 0x8C, 0x8D, 0x90, 0x00}},
      {{0x00, 0xB0, 100, 0, 28}, {0x6A, 0x00}},
      {{0x00, 0xB0, 0, 0, 0}, {0x67, 0x00}},
      {{0x00, 0xA4, 0x04, 0x00}, {0x90, 0x00}},  // a bare header gets P3 = 0
      {{0x00, 0xCA, 0x00, 0x00, 0x00}, {0x6A, 0x81}},
      {{0x00, 0xD0, 1, 0, 2, 0x11, 0x22}, {0x90, 0x00}},
      {{0x00, 0xB0, 0, 0, 4}, {0x80, 0x11, 0x22, 0x83, 0x90, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.apdu));
    EXPECT_EQ(transmit(c.apdu), withHeader(c.answer));
  }
  // An answer that does not fit the caller's buffer, and commands that are not whole.
  transmit({0x00, 0xB0, 0, 0, 4}, 8 + 5, STATUS_BUFFER_TOO_SMALL);
  transmit({0x00, 0xB0, 0}, 300, STATUS_INVALID_PARAMETER);
  // The header claims to be 200 bytes long in a request of 13, so trusting it would place the
  // command beyond the input.
  Bytes badHeader{SCARD_PROTOCOL_T0, 0, 0, 0, 200, 0, 0, 0, 0x00, 0xB0, 0, 0, 1};
  EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_TRANSMIT, badHeader, 300, &out), STATUS_INVALID_PARAMETER);
  // The header is valid here, so the 300-byte command alone causes the refusal.
  Bytes tooLong(8 + 300, 0);
  memcpy(tooLong.data(), header.data(), 8);
  EXPECT_EQ(ioctl(h_, IOCTL_SMARTCARD_TRANSMIT, tooLong, 300, &out), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(VirtualCard, CreateEventNeedsTheUserEvent) {
  Bytes out;
  // The answer text has 40 characters and the request needs room for its terminating zero as well,
  // hence 41. The text comes back without that zero.
  EXPECT_EQ(ioctl(h_, VCR_IOCTL_CREATE_EVENT, {}, 40, &out), STATUS_BUFFER_TOO_SMALL);
  // The length is now enough, so this failure comes from the user event, which does not exist yet.
  EXPECT_EQ(ioctl(h_, VCR_IOCTL_CREATE_EVENT, {}, 41, &out), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(out.empty());

  EXPECT_EQ(ioctl(h_, VCR_IOCTL_USER_EVENT_ALT), STATUS_SUCCESS);  // created, not signalled
  PKEVENT user = openNamedEvent(kUserEventName);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(KeReadStateEvent(user), 0);
  EXPECT_EQ(ioctl(h_, VCR_IOCTL_USER_EVENT), STATUS_SUCCESS);  // signalled
  EXPECT_EQ(KeReadStateEvent(user), 1);
  ObDereferenceObject(user);
  // Creating and signalling the user event leaves the card worker alone.
  EXPECT_EQ(reader()->workerThread, nullptr);

  EXPECT_EQ(ioctl(h_, VCR_IOCTL_CREATE_EVENT, {}, 41, &out), STATUS_SUCCESS);
  EXPECT_EQ(std::string(out.begin(), out.end()), "Vendor IOCTL CreateEvent and WORK_THREAD");

  EXPECT_EQ(ioctl(h_, CTL_CODE(FILE_DEVICE_SMARTCARD, 3001, METHOD_BUFFERED, FILE_ANY_ACCESS)),
            STATUS_NOT_IMPLEMENTED);
}

TEST_F(VirtualCard, TrackingRequestsCanBeCancelledAndOnlyOneWaits) {
  auto first = h_->ioctlAsync(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  EXPECT_FALSE(first->completed());
  auto second = h_->ioctlAsync(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
  ASSERT_TRUE(second->wait(5000));
  // The newcomer is refused and the first request goes on waiting.
  EXPECT_EQ(second->status(), STATUS_DEVICE_BUSY);

  // setCard sends a tracking request of its own, so the call at the end passes only if this
  // cancellation freed the single waiting place.
  first->cancel();
  ASSERT_TRUE(first->wait(5000));
  EXPECT_EQ(first->status(), STATUS_CANCELLED);
  // The reader lets the next one wait, and a card event completes it.
  setCard(h_, true);
}

TEST_F(VirtualCard, SleepWithACardAndWakeUp) {
  setCard(h_, true);
  reset(18);
  auto waiting = h_->ioctlAsync(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  EXPECT_FALSE(waiting->completed());

  ASSERT_EQ(dm_.setSystemPower(node_, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(reader()->cardPower, kCardPoweredDown);
  EXPECT_EQ(reader()->cardPresent, 1u);
  EXPECT_EQ(stateOf(h_), SCARD_PRESENT);
  // Sleep powers the card down but is not a removal, so a request waiting for absence must stay
  // pending.
  EXPECT_FALSE(waiting->completed());

  ASSERT_EQ(dm_.setSystemPower(node_, PowerSystemWorking), STATUS_SUCCESS);
  // Waking completes the request although the card is still in the reader, so success here does
  // not prove absence; the state has to be read again.
  ASSERT_TRUE(waiting->wait(5000));
  EXPECT_EQ(waiting->status(), STATUS_SUCCESS);
  EXPECT_EQ(stateOf(h_), SCARD_PRESENT);
  EXPECT_EQ(reader()->cardPower, kCardPowered);
  // The card still leaves and comes back.
  setCard(h_, false);
  setCard(h_, true);
}

TEST_F(VirtualCard, RemovalCompletesTheWaitingRequestAndStopsTheWorker) {
  setCard(h_, true);
  // Creates the user event too, so that the end of the test can check its release.
  EXPECT_EQ(ioctl(h_, VCR_IOCTL_USER_EVENT), STATUS_SUCCESS);
  auto waiting = h_->ioctlAsync(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
  // This destroys the handle behind h_, which must not be used from here on; the pending request
  // is still held by waiting.
  handles_.clear();
  EXPECT_EQ(dm_.pnp(node_, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  ASSERT_TRUE(waiting->wait(5000));
  // The request ends with success, not as cancelled, when its reader goes away.
  EXPECT_EQ(waiting->status(), STATUS_SUCCESS);
  EXPECT_EQ(systemThreadsRunning(), 0u);
  EXPECT_EQ(openNamedEvent(L"\\BaseNamedObjects\\INSERT_EVENT_0"), nullptr);
  EXPECT_EQ(openNamedEvent(kUserEventName), nullptr);
}

TEST_F(VirtualCard, ServiceAndStackAtOnce) {
  // The service inserts and removes while the stack tracks the card and reads its state.
  DeviceHandle* stack = open(node_);
  std::atomic<bool> done{false};
  std::thread tracker([&] {
    while (!done) {
      auto r = stack->ioctlAsync(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
      // The short wait may well time out; the loop cares about overlapping calls, not about their
      // results.
      r->wait(20);
      Bytes out;
      stack->ioctl(IOCTL_SMARTCARD_GET_STATE, {}, 4, &out);
      stack->ioctl(IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(SCARD_ATTR_DEVICE_UNIT), 4, &out);
    }
  });
  for (int i = 0; i < 50; ++i) {
    ioctl(h_, VCR_IOCTL_INSERT_CARD);
    ioctl(h_, VCR_IOCTL_REMOVE_CARD);
  }
  done = true;
  // Joined first, so that the final state is read with no other thread sending requests.
  tracker.join();
  ULONG state = stateOf(h_);
  // The worker may still be busy with the last signals, so either end is valid. The card was never
  // powered down, so it cannot read as merely present.
  EXPECT_TRUE(state == SCARD_ABSENT || state == SCARD_SWALLOWED) << state;
}

}  // namespace
}  // namespace drivers_test
