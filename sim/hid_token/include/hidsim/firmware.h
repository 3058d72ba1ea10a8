// The HID token's card operating system: the command set behind the frames, with the token's state.
// Its behaviour, limits and status words are listed at the top of hidsim/simulator.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hidsim/simulator.h"

namespace hidsim {

using Key16 = std::array<uint8_t, 16>;

// Key of a PIN as the token keeps it: the first 16 bytes of SHA-1 over the PIN's characters (at most
// 32), zero-filled to 16 bytes when shorter.
Key16 pinKey(const std::string& pin);

// File and PIN access rights: 0x00 nobody, 0x01 administrator, 0x10 user, 0x11 either, 0xFF anyone.
enum Rights : uint32_t { kNobody = 0x00, kAdmin = 0x01, kUser = 0x10, kAdminOrUser = 0x11, kAnyone = 0xFF };

struct PinRecord {
  Key16 key{};
  uint8_t maxRetries = 10;
  uint8_t remaining = 10;  // 0: blocked
  uint8_t minLength = 4, maxLength = 16;
  bool isDefault = true;  // unchanged since the application was made
};

struct FileRecord {
  std::string name;
  uint32_t readRights = kAnyone, writeRights = kAnyone;
  Bytes content;  // its size is the file's size
};

// Key pairs and certificates of a container are indexed by the key spec as it travels: 0 exchange,
// 1 signature.
struct ContainerRecord {
  std::string name;
  uint16_t id = 0;
  bool hidden = false;        // the session-key container: opened by name, never listed
  std::array<Bytes, 2> keys;  // RSA private key as DER (RSAPrivateKey or PKCS #8); empty: none
  std::array<Bytes, 2> certificates;
  Bytes extInfo;  // the extended-information area, kExtInfoSize bytes
};

struct ApplicationRecord {
  std::string name;
  uint16_t id = 0;
  uint32_t createRights = kAnyone;  // who may create files
  PinRecord admin, user;
  std::vector<FileRecord> files;  // in creation order, as they are listed
  std::vector<ContainerRecord> containers;
  uint16_t nextContainerId = 1;

  FileRecord* file(const std::string& name);
  ContainerRecord* container(const std::string& name);
  ContainerRecord* container(uint16_t id);
  // A new container with the next id and a zeroed extended-information area.
  ContainerRecord& addContainer(const std::string& name, bool hidden = false);
};

struct DeviceRecord {
  std::array<uint8_t, 2> version{1, 0};
  std::string manufacturer = "Velmorin Corp.";
  std::string issuer = "Velmorin Corp.";
  std::string label;
  std::string serial;
  std::array<uint8_t, 2> hardwareVersion{1, 0}, firmwareVersion{2, 1};
  uint32_t symCaps = 0, asymCaps = 0, hashCaps = 0;
  uint32_t devAuthAlgorithm = 0x401;
  uint32_t totalSpace = 0;
  Key16 devAuthKey{};
  uint8_t devAuthMax = 8, devAuthRemaining = 8;
  Bytes rawSerial;
  Bytes oem;                                  // the OEM-information area; 0xFF where never written
  uint8_t formatP1 = 0, formatParameter = 0;  // as the last format gave them
};

struct TokenState {
  DeviceRecord device;
  std::vector<ApplicationRecord> applications;
  uint16_t nextApplicationId = 1;

  ApplicationRecord* application(uint16_t id);
  ApplicationRecord* application(const std::string& name);
  // An application as a format of other software leaves it: both PINs, default rights and lengths,
  // and the session-key container.
  ApplicationRecord& addApplication(const std::string& name, const std::string& adminPin,
                                    const std::string& userPin, uint8_t retries = 10);
  // Bytes taken by files and certificates.
  uint32_t usedSpace() const;
};

inline constexpr size_t kExtInfoSize = 512;
inline constexpr size_t kOemSize = 512;
inline constexpr size_t kMaxSessionKeys = 8;
inline constexpr size_t kMaxRandom = 1024;
inline constexpr size_t kMaxCertificate = 16384;
// Name of the container that holds the session keys of host-side secret keys: F0 F1 ... F7.
extern const std::string kSessionKeyContainer;

struct FirmwareConfig {
  std::string label;   // empty: "HID token " and the last 6 characters of the serial number
  std::string serial;  // empty: 16 random hex digits
  // The device information's buffer size: a command carries at most bufferSize - 32 bytes of file,
  // OEM, container or cipher data, and pieces of lists and certificates are no larger.
  uint16_t bufferSize = 0x0420;
  size_t listPage = 0;  // largest piece of a list or certificate; 0: bufferSize - 32
  uint32_t capacity = 0x20000;
  size_t maxApplications = 4;
  size_t maxFiles = 128;      // per application
  size_t maxContainers = 16;  // per application, the session-key container not counted
  uint32_t directMax = 0x4000;
  uint8_t devAuthRetries = 8;
  std::optional<Key16> devAuthKey;  // none: the device-authentication key of the settings
};

// A command that fails on purpose: the matching commands after the first `skip` answer `status`
// without running, `times` times.
struct CommandFault {
  int cla = -1;  // -1: any; otherwise compared without the chaining bit
  uint8_t ins = 0;
  int skip = 0;
  int times = 1;
  uint16_t status = 0x6581;
};

class Card;

class TokenFirmware : public Firmware {
 public:
  // A token as it leaves the factory: no application, the settings' device-authentication key.
  // Throws std::runtime_error when the settings cannot be read.
  explicit TokenFirmware(FirmwareConfig config = {});
  ~TokenFirmware() override;

  Bytes command(const Bytes& apdu) override;
  uint32_t directMaxSize() override;
  void directControl(uint8_t control) override;
  std::optional<Bytes> directCrypt(uint32_t algorithm, uint8_t mode, const Bytes& data) override;
  void unplugged() override;
  bool confidential(const Bytes& apdu) const override;

  const FirmwareConfig& config() const;
  // Reads or changes the stored state (what survives unplugging) under the firmware's lock; a change
  // is written to the state file when one is set. fn must not call the firmware.
  void withState(const std::function<void(TokenState&)>& fn);
  TokenState state() const;
  uint8_t lastDirectControl() const;

  void addFault(const CommandFault& fault);
  // One line a command: its name, header, status and the data of commands that carry no secret.
  void setTrace(std::function<void(const std::string&)> sink);

  // State files (owner-only): save throws std::runtime_error on failure; load replaces the stored
  // state and throws on a missing or malformed file.
  void save(const std::string& path) const;
  void load(const std::string& path);
  // Loads the file when it exists, then writes every change back to it.
  void persistTo(const std::string& path);

 private:
  mutable std::mutex lock_;
  std::unique_ptr<Card> card_;
  std::string statePath_;
  std::function<void(const std::string&)> trace_;
  void persist();  // caller holds lock_
};

}  // namespace hidsim
