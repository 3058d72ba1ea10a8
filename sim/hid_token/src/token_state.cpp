// Look-ups and additions of the token's stored state.
#include "hidsim/firmware.h"

namespace hidsim {

// addApplication and parseState see to it that an application has a container of this name.
const std::string kSessionKeyContainer("\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7", 8);

// The pointer goes into the vector, so adding or removing files may invalidate it. The other
// look-ups here work alike.
FileRecord* ApplicationRecord::file(const std::string& n) {
  for (auto& f : files)
    if (f.name == n) return &f;
  return nullptr;
}

ContainerRecord* ApplicationRecord::container(const std::string& n) {
  for (auto& c : containers)
    if (c.name == n) return &c;
  return nullptr;
}

ContainerRecord* ApplicationRecord::container(uint16_t i) {
  for (auto& c : containers)
    if (c.id == i) return &c;
  return nullptr;
}

// Takes the next id and moves the counter on. The reference holds until the containers change
// again.
ContainerRecord& ApplicationRecord::addContainer(const std::string& n, bool hidden) {
  ContainerRecord c;
  c.name = n;
  c.id = nextContainerId++;
  c.hidden = hidden;
  c.extInfo.assign(kExtInfoSize, 0);
  containers.push_back(std::move(c));
  return containers.back();
}

ApplicationRecord* TokenState::application(uint16_t i) {
  for (auto& a : applications)
    if (a.id == i) return &a;
  return nullptr;
}

ApplicationRecord* TokenState::application(const std::string& n) {
  for (auto& a : applications)
    if (a.name == n) return &a;
  return nullptr;
}

ApplicationRecord& TokenState::addApplication(const std::string& name, const std::string& adminPin,
                                              const std::string& userPin, uint8_t retries) {
  ApplicationRecord a;
  a.name = name;
  a.id = nextApplicationId++;
  a.admin.key = pinKey(adminPin);
  a.user.key = pinKey(userPin);
  a.admin.maxRetries = a.admin.remaining = a.user.maxRetries = a.user.remaining = retries;
  // Added while the application is still local and moved in with it, so it takes the first
  // container id.
  a.addContainer(kSessionKeyContainer, true);
  applications.push_back(std::move(a));
  return applications.back();
}

// Counts file contents and certificates only. A 100-byte file and a 500-byte certificate give 600,
// whatever keys, names and extInfo take.
uint32_t TokenState::usedSpace() const {
  size_t used = 0;
  for (const auto& a : applications) {
    for (const auto& f : a.files) used += f.content.size();
    for (const auto& c : a.containers)
      for (const auto& cert : c.certificates) used += cert.size();
  }
  return static_cast<uint32_t>(used);
}

}  // namespace hidsim
