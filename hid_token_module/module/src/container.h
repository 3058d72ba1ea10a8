// The token's key containers as the object store uses them: keys and certificates pushed into them,
// the record of which object files belong to each, objects for container contents that have no
// object file, and the container map and card cache files rewritten after every container change.
#pragma once

#include <string>
#include <vector>

#include "object.h"
#include "skapi/skapi.h"

namespace hidp11 {

// The key spec values an object carries: 1 exchange (default), 2 signature.
uint32_t key_spec_of(const pkcs11_object& o);

class pkcs11_container_manager {
 public:
  // The container names of the application, in the token's order.
  CK_RV enumerate_containers(skapi::HAPPLICATION app);
  const std::vector<std::string>& names() const { return names_; }
  // Objects for a container's keys and certificates that no object file holds.
  CK_RV load_container_objects(skapi::HAPPLICATION app, const std::string& name,
                               std::vector<object_ptr>& out);

  CK_RV create_container(skapi::HAPPLICATION app, const std::string& name);
  CK_RV delete_container(skapi::HAPPLICATION app, const std::string& name);
  CK_RV import_private_key(skapi::HAPPLICATION app, pkcs11_object& o);
  CK_RV import_certificate(skapi::HAPPLICATION app, const pkcs11_object& o);
  CK_RV delete_certificate(skapi::HAPPLICATION app, const pkcs11_object& o);
  CK_RV delete_key_pair(skapi::HAPPLICATION app, const pkcs11_object& o);
  CK_RV record_object_added(skapi::HAPPLICATION app, const pkcs11_object& o);
  // Clears the object's name in the record and deletes a container left with nothing in it.
  CK_RV record_object_removed(skapi::HAPPLICATION app, const pkcs11_object& o);
  // Rewrites the container map, then the card cache file.
  CK_RV rewrite_map(skapi::HAPPLICATION app);
  void close_all() { names_.clear(); }
  // Opens the object's container, creating it when asked; CKR_ZEFR_CONTAINER_NOT_FOUND when unknown.
  CK_RV open(skapi::HAPPLICATION app, const pkcs11_object& o, bool create, skapi::HCONTAINER& h);

 private:
  // Deletes the object's key pair or certificate from its container.
  CK_RV remove_part(skapi::HAPPLICATION app, const pkcs11_object& o,
                    uint32_t (*remove)(skapi::HCONTAINER, uint8_t));
  CK_RV record_update(skapi::HAPPLICATION app, const pkcs11_object& o, bool add);
  bool known(const std::string& name) const;

  std::vector<std::string> names_;
};

}  // namespace hidp11
