// A kernel with the reader driver loaded, readers added and started through the device manager, and the
// card image on a temporary system drive.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TovelinVCR.h"
#include "TovelinVSC.h"
#include "plat/devicemanager.h"
#include "plat/smclib.h"
#include "testsupport/tempdir.h"

namespace drivers_test {

using namespace plat::kernel;
using namespace plat::smclib;
using Bytes = std::vector<UCHAR>;

inline Bytes ulongBytes(ULONG v) {
  Bytes b(4);
  memcpy(b.data(), &v, 4);
  return b;
}

inline ULONG ulongAt(const Bytes& b, size_t at = 0) {
  ULONG v = 0;
  if (b.size() >= at + 4) memcpy(&v, b.data() + at, 4);
  return v;
}

class ReaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setDriveFolder('c', tmp_.path());
    baselinePool_ = poolBlocksInUse();
    baselineObjects_ = kernelObjectsAlive();
    ASSERT_EQ(dm_.loadDriver(tovelin_vcr::driverImage()), STATUS_SUCCESS);
  }

  void TearDown() override {
    handles_.clear();
    for (int node : dm_.nodes()) dm_.pnp(node, IRP_MN_REMOVE_DEVICE);
    // A removed reader leaves no pool, kernel object or worker behind.
    EXPECT_EQ(poolBlocksInUse(), baselinePool_);
    EXPECT_EQ(kernelObjectsAlive(), baselineObjects_);
    EXPECT_EQ(systemThreadsRunning(), 0u);
  }

  // Adds and starts a reader; returns its node.
  int addReader() {
    int node = -1;
    EXPECT_EQ(dm_.addDevice(tovelin_vcr::kHardwareId, &node), STATUS_SUCCESS);
    EXPECT_EQ(dm_.pnp(node, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    return node;
  }

  std::string interfacePath(int node) {
    for (const auto& i : deviceInterfacesOf(dm_.physicalDevice(node)))
      if (i.classGuid == tovelin_vcr::kReaderInterfaceClass) return i.path;
    return {};
  }

  DeviceInterfaceInfo interfaceOf(int node) { return deviceInterfacesOf(dm_.physicalDevice(node)).at(0); }

  // Opens the reader as the service does, by its interface path.
  DeviceHandle* open(int node) {
    std::unique_ptr<DeviceHandle> h;
    EXPECT_EQ(dm_.open(interfacePath(node), &h), STATUS_SUCCESS);
    if (!h) return nullptr;
    handles_.push_back(std::move(h));
    return handles_.back().get();
  }

  NTSTATUS ioctl(DeviceHandle* h, ULONG code, const Bytes& in = {}, ULONG outLength = 0,
                 Bytes* out = nullptr) {
    return h->ioctl(code, in, outLength, out);
  }

  ULONG unitOf(DeviceHandle* h) {
    Bytes out;
    EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(SCARD_ATTR_DEVICE_UNIT), 32, &out),
              STATUS_SUCCESS);
    return out.empty() ? 255 : out[0];
  }

  ULONG stateOf(DeviceHandle* h) {
    Bytes out;
    EXPECT_EQ(ioctl(h, IOCTL_SMARTCARD_GET_STATE, {}, 4, &out), STATUS_SUCCESS);
    return ulongAt(out);
  }

  // Inserts (or removes) the card and waits until the reader shows it.
  void setCard(DeviceHandle* h, bool present) {
    auto tracking = h->ioctlAsync(present ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    EXPECT_EQ(ioctl(h, present ? tovelin_vcr::VCR_IOCTL_INSERT_CARD : tovelin_vcr::VCR_IOCTL_REMOVE_CARD),
              STATUS_SUCCESS);
    ASSERT_TRUE(tracking->wait(5000));
    EXPECT_EQ(tracking->status(), STATUS_SUCCESS);
  }

  testsupport::TempDir tmp_{"drivers"};
  DeviceManager dm_;
  std::vector<std::unique_ptr<DeviceHandle>> handles_;
  size_t baselinePool_ = 0;
  size_t baselineObjects_ = 0;
};

}  // namespace drivers_test
