// The card operating system inside TokenFirmware: command dispatch, what lives only while the token is
// powered (security states, challenge, session keys, pieces in progress), and one handler per command.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apdu.h"
#include "crypto.h"
#include "hidsim/firmware.h"
#include "secure_messaging.h"

namespace hidsim {

class Card {
 public:
  Card(FirmwareConfig config, const Key16& devAuthKey);

  // One command APDU to its reply (data, SW1, SW2). trace, when given, receives one line about it.
  Bytes run(const Bytes& apdu, std::string* trace);
  // Power went away: everything volatile ends.
  void powerOff();
  static bool confidential(const Bytes& apdu);
  std::optional<Bytes> directCrypt(uint32_t algorithm, uint8_t mode, const Bytes& data);

  FirmwareConfig config;
  TokenState state;
  bool dirty = false;  // the stored state changed since the flag was cleared
  std::vector<CommandFault> faults;
  uint8_t directControlByte = 0;

 private:
  struct Reply {
    Bytes data;
    uint16_t status = kOk;
  };
  using Handler = Reply (Card::*)(const Command&);
  struct Entry {
    uint8_t cla, ins;
    const char* name;
    ApduCase form;
    Handler handler;
    bool chainable;
  };
  static const Entry kCommands[];
  static const Entry* find(uint8_t cla, uint8_t ins, bool& insKnown);
  static const Entry* entryOf(Handler handler);

  // Helpers shared by the handlers.
  size_t maxData() const;  // bufferSize - 32: file, OEM, container and cipher data of one command
  size_t pageSize() const;
  ApplicationRecord& app(uint16_t id);
  ContainerRecord& container(ApplicationRecord& a, uint16_t id);
  ContainerRecord& container(ApplicationRecord& a, const std::string& name);
  // The application and container whose ids open the data of a container command.
  struct Target {
    ApplicationRecord& app;
    ContainerRecord& container;
  };
  Target target(FieldReader& r);
  PinRecord& pin(ApplicationRecord& a, uint8_t type);
  bool allowed(uint32_t rights, uint16_t appId) const;
  void requireUser(uint16_t appId) const;
  static uint8_t keySpec(uint8_t p);
  Reply wrongPin(PinRecord& p);
  // The next piece of a list: the whole list is made by `make` at the first piece.
  Reply piece(const Command& c, size_t limit, const std::function<Bytes()>& make);
  static Bytes nameList(const std::vector<std::string>& names);
  Pkey privateKey(ContainerRecord& k, uint8_t spec);

  // Device and format.
  Reply setLabel(const Command& c);
  Reply getDevInfo(const Command& c);
  Reply genRandom(const Command& c);
  Reply getFsMaxCap(const Command& c);
  Reply getRawHwsn(const Command& c);
  Reply readOemInfo(const Command& c);
  Reply writeOemInfo(const Command& c);
  Reply format(const Command& c);
  // PINs and device authentication.
  Reply devAuth(const Command& c);
  Reply getPinInfo(const Command& c);
  Reply verifyPin(const Command& c);
  Reply changePin(const Command& c);
  Reply unblockPin(const Command& c);
  Reply reloadPin(const Command& c);
  Reply clearSecureState(const Command& c);
  // Applications and files.
  Reply createApplication(const Command& c);
  Reply enumApplication(const Command& c);
  Reply openApplication(const Command& c);
  Reply closeApplication(const Command& c);
  Reply getAppExtInfo(const Command& c);
  Reply createFile(const Command& c);
  Reply deleteFile(const Command& c);
  Reply enumFiles(const Command& c);
  Reply getFileInfo(const Command& c);
  Reply readFile(const Command& c);
  Reply writeFile(const Command& c);
  // Containers, certificates and RSA keys.
  Reply createContainer(const Command& c);
  Reply openContainer(const Command& c);
  Reply closeContainer(const Command& c);
  Reply enumContainers(const Command& c);
  Reply deleteContainer(const Command& c);
  Reply getContainerInfo(const Command& c);
  Reply importCertificate(const Command& c);
  Reply exportCertificate(const Command& c);
  Reply setMfsCursor(const Command& c);
  Reply setContainerExtInfo(const Command& c);
  Reply getContainerExtInfo(const Command& c);
  Reply genRsaKeyPair(const Command& c);
  Reply importRsaKeyPair(const Command& c);
  Reply deleteKeyPair(const Command& c);
  Reply deleteCertificate(const Command& c);
  Reply exportPublicKey(const Command& c);
  Reply rsaPrivate(const Command& c);
  Reply rsaDecrypt(const Command& c);
  Reply rsaSignEx(const Command& c);
  Reply rsaVerify(const Command& c);
  Reply privateKeyOperation(const Command& c, bool decrypt);
  Reply rsaPublicOperation(const Command& c);
  // Session keys and their ciphers.
  Reply setSessionKey(const Command& c);
  Reply destroySessionKey(const Command& c);
  Reply encryptInit(const Command& c);
  Reply decryptInit(const Command& c);
  Reply encryptUpdate(const Command& c);
  Reply encryptFinal(const Command& c);
  Reply decryptUpdate(const Command& c);
  Reply decryptFinal(const Command& c);

  struct SessionKey {
    uint16_t id = 0, app = 0, container = 0;
    uint32_t algorithm = 0;
    CipherSpec spec{};
    Bytes key;
    std::unique_ptr<BlockCipher> op;  // the operation an Init started, until its Final
    bool encrypt = false, padding = false;
  };
  Reply cipherInit(const Command& c, bool encrypt);
  Reply cipherStep(const Command& c, bool encrypt, bool last);
  SessionKey& sessionKey(uint16_t app, uint16_t container, uint16_t id);
  void dropSessionKeys(uint16_t app, uint16_t container);  // container 0: every key of the application

  struct Security {
    bool admin = false, user = false;
  };
  struct Continuation {
    uint8_t cla = 0, ins = 0;
    uint16_t p1p2 = 0;
    Bytes request;
    Bytes list;
    size_t at = 0;
  };
  struct Chain {
    const Entry* entry = nullptr;
    uint8_t p1 = 0;
    uint16_t app = 0, container = 0;
    uint8_t spec = 0;
    size_t expected = 0;
    Bytes payload;
  };

  // Volatile: gone at power-off.
  std::map<uint16_t, Security> security_;
  bool authenticated_ = false;
  std::optional<Challenge> challenge_;  // handed out by the last GenRandom, for the next command only
  std::optional<Challenge> taken_;      // the challenge the running command may use
  std::optional<Continuation> continuation_;
  size_t certCursor_ = 0;
  std::optional<Chain> chain_;
  std::vector<SessionKey> sessionKeys_;
  uint16_t currentKey_ = 0;  // the key of the last cipher Init: the direct channel's
};

}  // namespace hidsim
