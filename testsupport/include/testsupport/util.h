// Small helpers for tests: files, hex text, free ports, per-test IPC prefixes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);
// Writes (replaces) the file; throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);

// Lower-case hex text of the bytes.
std::string hexEncode(const std::string& bytes);
std::string hexEncode(const std::vector<uint8_t>& bytes);
// Bytes of hex text (either case); throws std::invalid_argument on odd length or a non-hex character.
std::string hexDecode(const std::string& hex);

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0).
uint16_t freeTcpPort();

// A prefix no other test process uses; also set as VELMORIN_IPC_PREFIX for this process, so named
// objects of the code under test (and of children started afterwards) stay apart from parallel tests.
// It begins with this build's test prefix "vt<tag>_", which the check after the last test looks for.
// setEnvironment false: only made, for a child's environment.
// The users' folders of the prefixes made so go at this process's exit when nothing is left in them.
std::string uniqueIpcPrefix(bool setEnvironment = true);
// Removes the users' folders of this process's prefixes that hold nothing but their ready mark (what
// exit does; async-signal-safe, for a handler that ends the process).
void removeEmptyPrefixFolders();

// Removes every named object of a test's own prefix, held or not: the files in /dev/shm whose names
// begin with "velmorin.<prefix>", and the users' folders there of that prefix with what they hold. Only
// for a prefix no live process uses any more (a test's, at its end).
void removeNamedObjects(const std::string& prefix);

}  // namespace testsupport
