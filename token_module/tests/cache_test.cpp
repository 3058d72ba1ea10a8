// The shared token-data cache and the object-event block, with real named memory and real child
// processes for the sharing and the locks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/util.h"
#include "object_events.h"
#include "token_cache.h"
#include "plat/ipc.h"
#include "plat/settings.h"

namespace {

using tovelin::ipCache;
using tovelin::ipCondVar;

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ =
        VELMORIN_TEST_IPC_PREFIX "tcache" + std::to_string(getpid()) + "-" + std::to_string(++counter_) + "-";
    setenv("VELMORIN_IPC_PREFIX", prefix_.c_str(), 1);
  }
  void TearDown() override {
    testsupport::removeNamedObjects(prefix_);
    unsetenv("VELMORIN_IPC_PREFIX");
  }

  // The raw bytes of the cache, as another build of the module would see them.
  const uint8_t* raw() {
    if (!raw_.valid()) raw_.openExisting("TovelinCachedFileMappingObject", tovelin::kCacheSize);
    return static_cast<const uint8_t*>(raw_.data());
  }
  static uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
  }
  const uint8_t* record(int slot, int index) {
    return raw() + slot * tovelin::kCacheAreaSize + index * tovelin::kCacheRecordSize;
  }

  static CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, void* v, CK_ULONG len) { return {t, v, len}; }
  static void putLabel(ipCache& c, int slot, CK_OBJECT_HANDLE h, const std::string& text) {
    CK_ATTRIBUTE a = attr(CKA_LABEL, const_cast<char*>(text.data()), text.size());
    c.writeData(slot, h, &a);
  }
  static bool hasLabel(ipCache& c, int slot, CK_OBJECT_HANDLE h, std::string* out = nullptr) {
    char buf[200];
    CK_ATTRIBUTE a = attr(CKA_LABEL, buf, sizeof buf);
    if (!c.readData(slot, h, &a)) return false;
    if (out) out->assign(buf, a.ulValueLen);
    return true;
  }

  static int waitChild(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  }

  std::string prefix_;
  plat::SharedMemory raw_;
  static inline int counter_ = 0;
};

TEST_F(Cache, OffMeansMissAndNoMapping) {
  ipCache c;
  uint8_t fw[2], hw[2], serial[16], label[32];
  uint32_t flags;
  EXPECT_FALSE(c.enabled());
  putLabel(c, 0, 5, "x");
  EXPECT_FALSE(hasLabel(c, 0, 5));
  EXPECT_FALSE(c.readTokenInfo(0, fw, hw, serial, label));
  EXPECT_FALSE(c.readTokenFlag(0, &flags));
  plat::SharedMemory probe;
  EXPECT_FALSE(probe.openExisting("TovelinCachedFileMappingObject", tovelin::kCacheSize));
}

// Every record of a fresh cache is empty, and values land at their fixed byte places.
TEST_F(Cache, ByteLayout) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  for (int s : {0, 3})
    for (int r : {0, 1, 127}) EXPECT_EQ(le32(record(s, r)), tovelin::kCacheEmpty);

  struct Case {
    CK_ATTRIBUTE_TYPE type;
    std::vector<uint8_t> value;
    size_t at, lengthAt, validAt;  // lengthAt 0: no length word
  };
  CK_ULONG klass = CKO_CERTIFICATE, bits = 2048;
  std::vector<uint8_t> klassBytes(sizeof klass), bitsBytes(sizeof bits);
  std::memcpy(klassBytes.data(), &klass, sizeof klass);
  std::memcpy(bitsBytes.data(), &bits, sizeof bits);
  const std::vector<Case> cases = {
      {CKA_CLASS, klassBytes, 4, 0, 8},
      {CKA_LABEL, {'a', 'b', 'c'}, 15, 116, 120},
      {CKA_SUBJECT, {0x30, 0x00}, 12829, 17832, 17829},
      {CKA_PUBLIC_EXPONENT, {1, 0, 1}, 18421, 18444, 18441},
      {CKA_MODULUS_BITS, bitsBytes, 18416, 0, 18420},
      {CKA_DERIVE, {1}, 17894, 0, 17895},
      {CKA_ALWAYS_SENSITIVE, {1}, 21067, 0, 21068},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    std::vector<uint8_t> v = k.value;
    CK_ATTRIBUTE a = attr(k.type, v.data(), v.size());
    c.writeData(1, 0x4321, &a);
    const uint8_t* rec = record(1, 1);
    EXPECT_EQ(le32(rec), 0x4321u);
    EXPECT_EQ(rec[k.validAt], 1);
    if (k.lengthAt) {
      EXPECT_EQ(le32(rec + k.lengthAt), v.size());
      EXPECT_EQ(std::vector<uint8_t>(rec + k.at, rec + k.at + v.size()), v);
    } else if (v.size() == 1) {
      EXPECT_EQ(rec[k.at], v[0]);
    } else {
      EXPECT_EQ(le32(rec + k.at), static_cast<uint32_t>(k.type == CKA_CLASS ? klass : bits));
    }
  }
  EXPECT_EQ(le32(record(1, 2)), tovelin::kCacheEmpty) << "one record per handle";
}

TEST_F(Cache, AttributeValues) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  // CKA_VALUE_LEN and the length of CKA_VALUE are one word (of a public data object).
  CK_ULONG data = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE cls = attr(CKA_CLASS, &data, sizeof data), priv = attr(CKA_PRIVATE, &no, 1);
  c.writeData(0, 7, &cls);
  c.writeData(0, 7, &priv);
  std::vector<uint8_t> value(32, 0xAB);
  CK_ATTRIBUTE v = attr(CKA_VALUE, value.data(), value.size());
  c.writeData(0, 7, &v);
  CK_ULONG sixteen = 16;
  CK_ATTRIBUTE vl = attr(CKA_VALUE_LEN, &sixteen, sizeof sixteen);
  c.writeData(0, 7, &vl);
  uint8_t out[64];
  CK_ATTRIBUTE r = attr(CKA_VALUE, out, sizeof out);
  ASSERT_TRUE(c.readData(0, 7, &r));
  EXPECT_EQ(r.ulValueLen, 16u);
  CK_ULONG got = 0;
  CK_ATTRIBUTE rl = attr(CKA_VALUE_LEN, &got, sizeof got);
  ASSERT_TRUE(c.readData(0, 7, &rl));
  EXPECT_EQ(got, 16u);

  // Capacity: 101 label bytes fit, 102 do not.
  putLabel(c, 0, 8, std::string(102, 'L'));
  EXPECT_FALSE(hasLabel(c, 0, 8));
  putLabel(c, 0, 8, std::string(101, 'L'));
  std::string label;
  ASSERT_TRUE(hasLabel(c, 0, 8, &label));
  EXPECT_EQ(label, std::string(101, 'L'));

  // A caller buffer shorter than the value is a miss and stays untouched; no buffer asks the length.
  char small[10];
  std::memset(small, 'z', sizeof small);
  CK_ATTRIBUTE s = attr(CKA_LABEL, small, sizeof small);
  EXPECT_FALSE(c.readData(0, 8, &s));
  EXPECT_EQ(small[0], 'z');
  CK_ATTRIBUTE q = attr(CKA_LABEL, nullptr, 0);
  ASSERT_TRUE(c.readData(0, 8, &q));
  EXPECT_EQ(q.ulValueLen, 101u);

  // Unavailable values and uncached types store nothing; another attribute of the record misses.
  CK_ATTRIBUTE unavailable = attr(CKA_ID, out, CK_UNAVAILABLE_INFORMATION);
  c.writeData(0, 8, &unavailable);
  CK_ATTRIBUTE id = attr(CKA_ID, out, sizeof out);
  EXPECT_FALSE(c.readData(0, 8, &id));
  CK_ATTRIBUTE other = attr(CKA_START_DATE, out, 8);
  c.writeData(0, 8, &other);
  EXPECT_FALSE(c.readData(0, 8, &other));
  // Slots are apart.
  EXPECT_FALSE(hasLabel(c, 1, 8));
}

// Private-key components are never stored, and a value only while its object is known to be public.
TEST_F(Cache, SecretsAreNeverStored) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  const std::vector<uint8_t> secret(24, 0x5C);
  auto put = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t, const void* v, CK_ULONG n) {
    CK_ATTRIBUTE a = attr(t, const_cast<void*>(v), n);
    c.writeData(0, h, &a);
  };
  auto putClass = [&](CK_OBJECT_HANDLE h, CK_ULONG cls) { put(h, CKA_CLASS, &cls, sizeof cls); };
  auto putFlag = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t, CK_BBOOL v) { put(h, t, &v, 1); };
  auto has = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t) {
    uint8_t out[64];
    CK_ATTRIBUTE a = attr(t, out, sizeof out);
    return c.readData(0, h, &a);
  };
  // No copy of the secret bytes anywhere in the slot's area.
  auto secretInCache = [&] {
    const uint8_t* area = record(0, 0);
    return std::search(area, area + tovelin::kCacheAreaSize, secret.begin(), secret.end()) !=
           area + tovelin::kCacheAreaSize;
  };

  const CK_ATTRIBUTE_TYPE components[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                          CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
  putClass(10, CKO_PRIVATE_KEY);
  for (auto t : components) {
    put(10, t, secret.data(), secret.size());
    EXPECT_FALSE(has(10, t)) << t;
  }

  struct Case {
    const char* name;
    CK_ULONG cls;     // ~0: not known
    int isPrivate;    // -1: not known
    int isSensitive;  // -1: not known
    bool stored;
  };
  const Case cases[] = {
      {"class not known", ~0ul, 0, -1, false},
      {"privacy not known", CKO_CERTIFICATE, -1, -1, false},
      {"secret key", CKO_SECRET_KEY, 0, -1, false},
      {"private key", CKO_PRIVATE_KEY, 0, -1, false},
      {"private data", CKO_DATA, 1, -1, false},
      {"sensitive public key", CKO_PUBLIC_KEY, 0, 1, false},
      {"public certificate", CKO_CERTIFICATE, 0, -1, true},
      {"public data", CKO_DATA, 0, 0, true},
  };
  CK_OBJECT_HANDLE h = 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ++h;
    if (k.cls != ~0ul) putClass(h, k.cls);
    if (k.isPrivate >= 0) putFlag(h, CKA_PRIVATE, static_cast<CK_BBOOL>(k.isPrivate));
    if (k.isSensitive >= 0) putFlag(h, CKA_SENSITIVE, static_cast<CK_BBOOL>(k.isSensitive));
    put(h, CKA_VALUE, secret.data(), secret.size());
    EXPECT_EQ(has(h, CKA_VALUE), k.stored);
    if (!k.stored) {
      EXPECT_FALSE(secretInCache());
    }
  }
  // A stored value goes as soon as its object turns out private or sensitive.
  putFlag(h - 1, CKA_PRIVATE, CK_TRUE);
  putFlag(h, CKA_SENSITIVE, CK_TRUE);
  EXPECT_FALSE(has(h - 1, CKA_VALUE));
  EXPECT_FALSE(has(h, CKA_VALUE));
  EXPECT_FALSE(secretInCache());
}

// The cache and its locks are the creating user's alone: they live in the user's own folder.
TEST_F(Cache, BelongsToItsUserOnly) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  EXPECT_TRUE(c.enabled());
  struct stat st {};
  const std::string own = plat::sharedMemoryPath("TovelinCachedFileMappingObject");
  ASSERT_EQ(stat(own.c_str(), &st), 0) << own;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  for (const char* lock : {"TovelinMMReaderSemaphore", "TovelinMMWriterSemaphore"}) {
    ASSERT_EQ(stat(plat::lockFilePath(lock).c_str(), &st), 0) << lock;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << lock;
  }
}

// A process stuck while it holds the cache locks costs the others a bounded wait: reads miss and
// writes store nothing until it lets go.
TEST_F(Cache, AStuckHolderMakesReadsMissAndWritesDrop) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  putLabel(c, 0, 5, "before");
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  pid_t child = fork();
  if (child == 0) {
    ipCache mine;
    if (!mine.alloc(false)) _exit(1);
    ipCache::WriteGuard g(mine);
    char x = g.held() ? 'h' : 'x';
    if (write(held[1], &x, 1) != 1) _exit(2);
    raise(SIGSTOP);
    _exit(3);
  }
  char x = 0;
  ASSERT_EQ(read(held[0], &x, 1), 1);
  ASSERT_EQ(x, 'h');
  EXPECT_FALSE(hasLabel(c, 0, 5));
  putLabel(c, 0, 6, "dropped");
  uint32_t flags;
  EXPECT_FALSE(c.readTokenFlag(0, &flags));
  kill(child, SIGKILL);
  EXPECT_EQ(waitChild(child), 100 + SIGKILL);
  EXPECT_TRUE(hasLabel(c, 0, 5));
  EXPECT_FALSE(hasLabel(c, 0, 6));
  close(held[0]);
  close(held[1]);
}

TEST_F(Cache, RecordReuse) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  putLabel(c, 2, 100, "a");
  putLabel(c, 2, 101, "b");
  c.deleteData(2, 100);
  EXPECT_EQ(le32(record(2, 1)), tovelin::kCacheDeleted);
  EXPECT_FALSE(hasLabel(c, 2, 100));
  // An empty record is preferred to the deleted one while one remains.
  putLabel(c, 2, 102, "c");
  EXPECT_EQ(le32(record(2, 3)), 102u);
  EXPECT_EQ(le32(record(2, 1)), tovelin::kCacheDeleted);
  // Fill the area: 127 handles in all, with record 1 still deleted.
  for (CK_OBJECT_HANDLE h = 200; h < 200 + 124; ++h) putLabel(c, 2, h, "f");
  EXPECT_NE(le32(record(2, 127)), tovelin::kCacheEmpty);
  // Now the deleted record is taken, clean; after that the area is full.
  putLabel(c, 2, 500, "new");
  EXPECT_EQ(le32(record(2, 1)), 500u);
  EXPECT_TRUE(hasLabel(c, 2, 500));
  putLabel(c, 2, 501, "full");
  EXPECT_FALSE(hasLabel(c, 2, 501));
  EXPECT_TRUE(hasLabel(c, 2, 101));
}

TEST_F(Cache, AreaWipeUntilInit) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  putLabel(c, 1, 9, "x");
  c.writeTokenFlag(1, 0x40D);
  c.deleteData(1, tovelin::kCacheWholeArea);
  uint32_t flags;
  EXPECT_FALSE(hasLabel(c, 1, 9));
  EXPECT_FALSE(c.readTokenFlag(1, &flags));
  putLabel(c, 1, 9, "x");
  EXPECT_FALSE(hasLabel(c, 1, 9)) << "a wiped area stores nothing";
  c.init(1);
  putLabel(c, 1, 9, "x");
  EXPECT_TRUE(hasLabel(c, 1, 9));
}

TEST_F(Cache, TokenData) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  uint32_t total = 1, freeMem = 1, minPin = 1, maxPin = 1;
  EXPECT_FALSE(c.readTokenAttrs(0, &total, &freeMem, &minPin, &maxPin));
  c.writeTokenAttrs(0, 65536, 4096, 4, 32);
  c.writeTokenAttrs(0, 0, 2048, 0, 0);  // zero leaves a number alone
  ASSERT_TRUE(c.readTokenAttrs(0, &total, &freeMem, &minPin, &maxPin));
  EXPECT_EQ(total, 65536u);
  EXPECT_EQ(freeMem, 2048u);
  EXPECT_EQ(minPin, 4u);
  EXPECT_EQ(maxPin, 32u);
  EXPECT_EQ(le32(record(0, 0) + 21128), 2048u);
  EXPECT_TRUE(c.readTokenAttrs(0, nullptr, &freeMem, nullptr, nullptr));

  const uint8_t fw[2] = {5, 120}, hw[2] = {1, 0};
  uint8_t serial[16], label[32];
  std::memset(serial, 'S', sizeof serial);
  std::memset(label, 'L', sizeof label);
  c.writeTokenInfo(3, fw, hw, serial, label);
  uint8_t fw2[2], hw2[2], serial2[16], label2[32];
  ASSERT_TRUE(c.readTokenInfo(3, fw2, hw2, serial2, label2));
  EXPECT_EQ(fw2[0], 5);
  EXPECT_EQ(fw2[1], 120);
  EXPECT_EQ(std::memcmp(label2, label, 32), 0);
  EXPECT_EQ(record(3, 0)[21124], 5);
  EXPECT_EQ(record(3, 0)[21070], 1);
  EXPECT_FALSE(c.readTokenInfo(2, fw2, hw2, serial2, label2));
}

// A second process sees what the first stored, and the first process's start empties stale data.
TEST_F(Cache, SharedBetweenProcesses) {
  {
    ipCache stale;
    ASSERT_TRUE(stale.alloc(true));
    putLabel(stale, 0, 42, "stale");
  }
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  EXPECT_FALSE(hasLabel(c, 0, 42));
  putLabel(c, 0, 42, "parent");
  pid_t child = fork();
  if (child == 0) {
    ipCache mine;
    if (!mine.alloc(false)) _exit(1);
    std::string label;
    if (!hasLabel(mine, 0, 42, &label) || label != "parent") _exit(2);
    putLabel(mine, 0, 43, "child");
    _exit(0);
  }
  ASSERT_EQ(waitChild(child), 0);
  std::string label;
  ASSERT_TRUE(hasLabel(c, 0, 43, &label));
  EXPECT_EQ(label, "child");
}

// A process that dies while it holds the cache locks does not block the others.
TEST_F(Cache, DeadHolderReleasesLocks) {
  ipCache c;
  ASSERT_TRUE(c.alloc(true));
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  pid_t child = fork();
  if (child == 0) {
    ipCache mine;
    if (!mine.alloc(false)) _exit(1);
    ipCache::WriteGuard g(mine);
    char x = 'h';
    if (write(held[1], &x, 1) != 1) _exit(2);
    pause();  // killed while holding both locks
    _exit(3);
  }
  char x = 0;
  ASSERT_EQ(read(held[0], &x, 1), 1);
  kill(child, SIGKILL);
  EXPECT_EQ(waitChild(child), 100 + SIGKILL);
  putLabel(c, 0, 77, "after");
  EXPECT_TRUE(hasLabel(c, 0, 77));
  close(held[0]);
  close(held[1]);
}

TEST_F(Cache, ObjectEventBlockShared) {
  ipCondVar block;
  EXPECT_TRUE(block.created());
  EXPECT_EQ(block.eventPending(), 0);
  EXPECT_EQ(block.slotId(), 1000);
  EXPECT_EQ(block.objectClass(), -1);
  EXPECT_EQ(block.eventCode(), -1);
  EXPECT_EQ(block.iconOwnerPid(), -1);
  pid_t child = fork();
  if (child == 0) {
    ipCondVar mine;
    if (mine.created()) _exit(1);
    mine.postEvent(CKO_CERTIFICATE, 2, 40);
    _exit(0);
  }
  ASSERT_EQ(waitChild(child), 0);
  int32_t cls = 0, slot = 0, code = 0;
  ASSERT_TRUE(block.takeEvent(&cls, &slot, &code));
  EXPECT_EQ(cls, static_cast<int32_t>(CKO_CERTIFICATE));
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(code, 40);
  EXPECT_FALSE(block.takeEvent(&cls, &slot, &code));
  EXPECT_EQ(block.slotId(), 1000);
}

}  // namespace
