// The token's object store: templates as the wire carries them, the attribute rules of each class,
// who may see an object, and storage with the token's memory.
#pragma once

#include "commands.h"

#include <p11-kit/pkcs11.h>

#include <functional>

namespace tovsim {

struct Attribute {
  uint32_t type = 0;
  Bytes value;
};
using Template = std::vector<Attribute>;

// Reads count TokenAttributes (type, length, value) from offset on; offset ends after them.
// kArgumentsBad when the request ends inside them.
uint32_t readTemplate(const Bytes& request, size_t& offset, uint32_t count, Template& out);
// The same for a template that ends the request.
uint32_t readLastTemplate(const Bytes& request, size_t offset, uint32_t count, Template& out);
// Widths of the CK_ULONG and boolean types, repeated types and the firmware's value limits.
uint32_t checkTemplate(const TokenState& state, const Template& t);
const Bytes* findIn(const Template& t, uint32_t type);

// Attribute access on a stored object.
const Bytes* attribute(const TokenObject& o, uint32_t type);
bool boolAttribute(const TokenObject& o, uint32_t type);
std::optional<uint32_t> ulongAttribute(const TokenObject& o, uint32_t type);
void setBool(TokenObject& o, uint32_t type, bool value);
void setUlong(TokenObject& o, uint32_t type, uint32_t value);
uint32_t objectClass(const TokenObject& o);  // 0xFFFFFFFF when none
uint32_t keyType(const TokenObject& o);      // 0xFFFFFFFF when none

// Key material that never leaves the token while the key is sensitive or unextractable: the private
// RSA components, the EC private value and a secret key's value.
bool isKeyMaterial(const TokenObject& o, uint32_t type);
bool isSensitive(const TokenObject& o, uint32_t type);

// Session objects are seen by their own process only; private objects by an authenticated user only.
bool visibleTo(const CommandContext& c, const TokenObject& o, const Owner& who);
// The visible object of that handle, or none.
TokenObject* visibleObject(CommandContext& c, uint32_t handle, const Owner& who);

uint32_t objectSize(const TokenObject& o);
// Charges the object's size to the free memory and gives it the next handle; kDeviceMemory when full.
uint32_t storeObject(TokenState& s, TokenObject o, uint32_t& handle);
void eraseObject(TokenState& s, uint32_t handle);
// Drops the session objects that match, giving back their memory.
void dropSessionObjects(TokenState& s, const std::function<bool(const TokenObject&)>& match);

// Starts an object from a creation or generation template: the template's values, ownership (token
// or session object of the requester) and the refusal of attributes only the token sets.
uint32_t startObject(const CommandContext& c, const Template& t, const Owner& who, TokenObject& o);
// Completes an object created from a template (command 6): required attributes, defaults, checked and
// completed key material.
uint32_t completeCreated(const TokenState& s, TokenObject& o);
// Defaults of a key the token generated (material already in place).
void completeGenerated(TokenObject& o, uint32_t cls);
// Private objects need an enciphered request after a user proof.
uint32_t checkPrivateAccess(const CommandContext& c, const TokenObject& o);

}  // namespace tovsim
