#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "container_name.h"
#include "plat/ipc.h"
#include "plat/kernel.h"
#include "plat/settings.h"
#include "slot_map.h"
#include "testsupport/tempdir.h"
#include "testsupport/util.h"
#include "trace_log.h"

namespace {

using rdrsvc::keyContainerName;

TEST(KeyContainerName, NamesLikeTheMinidriver) {
  struct Case {
    std::string label, id, name;
  } cases[] = {
      {"MyCertificate1", std::string("\x01\xA2\x3B\xC4\x55", 5), "MyCertifi1a2e1"},
      {"short", std::string("\x0A\x1B", 2), "AB"},
      {std::string("key1_ms_cont"), "\x01", "key1"},
      // H "5" is shorter than three: its end cuts the name.
      {"LongLabel", std::string("\x05\x77", 2), "Long5"},
      {"", "", ""},
      // An early zero byte leaves fewer than five characters: the text is kept.
      {std::string("ab\0\0\0\0\0", 7), "\x01\x02\x03\x04", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyContainerName(c.label, c.id), c.name) << c.label;
  // At most 100 ID digits.
  EXPECT_EQ(keyContainerName("abc", std::string(150, '\x0F')), std::string(100, 'F'));
}

TEST(SlotMapTest, EntriesSitAtTheirOffsetsInTheSharedSection) {
  testsupport::uniqueIpcPrefix();
  rdrsvc::SlotMap writer, reader;
  EXPECT_FALSE(reader.openExisting());
  ASSERT_TRUE(writer.create());
  rdrsvc::SlotMapEntry e;
  e.unit = 2;
  for (size_t i = 0; i < e.serial.size(); ++i) e.serial[i] = static_cast<uint8_t>('A' + i);
  writer.write(3, e);
  ASSERT_TRUE(reader.openExisting());
  EXPECT_EQ(reader.read(3).unit, 2);
  EXPECT_EQ(reader.read(3).serial, e.serial);
  EXPECT_EQ(reader.read(0).unit, 0);
  unsigned char raw[rdrsvc::kSlotMapSize] = {};
  rdrsvc::writeSlotMapEntry(raw, 1, e);
  EXPECT_EQ(raw[17], 2);
  EXPECT_EQ(raw[18], 'A');
  EXPECT_EQ(raw[33], 'P');
  EXPECT_EQ(raw[34], 0);
  plat::SharedMemory::remove(rdrsvc::kSlotMapName);
}

// The section's file under /dev/shm (the platform's name mapping).
std::string sectionFile() { return "/dev/shm" + plat::objectName(rdrsvc::kSlotMapName); }

TEST(SlotMapTest, OnlyItsWriterMayChangeIt) {
  testsupport::uniqueIpcPrefix();
  {
    // A leftover that everybody may write, of this user: replaced, and until then refused by readers.
    plat::SharedMemory old;
    ASSERT_TRUE(old.openOrCreate(rdrsvc::kSlotMapName, rdrsvc::kSlotMapSize));
    rdrsvc::SlotMap reader;
    EXPECT_FALSE(reader.openExisting());
  }
  rdrsvc::SlotMap writer;
  ASSERT_TRUE(writer.create());
  struct stat st {};
  ASSERT_EQ(stat(sectionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  rdrsvc::SlotMapEntry e;
  e.unit = 1;
  e.serial[0] = 'S';
  writer.write(0, e);
  rdrsvc::SlotMap reader;
  ASSERT_TRUE(reader.openExisting());
  EXPECT_EQ(reader.read(0).serial[0], 'S');
  reader.write(0, rdrsvc::SlotMapEntry{});  // a reader's view takes no writes
  EXPECT_EQ(reader.read(0).unit, 1);
  rdrsvc::SlotMap::remove();
}

// A section another user made under the name is removed by a writer running as root, which says whose it
// was; the new one is root's, and goes with its writer. (An ordinary user's writer refuses it:
// BetweenUsers.APlantedSectionForReadersIsTrustedByNobodyElse.)
TEST(SlotMapTest, ASectionOfAnotherUserIsReplacedByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to give a section to another user";
  testsupport::uniqueIpcPrefix();
  testsupport::writeFile(sectionFile(), std::string(rdrsvc::kSlotMapSize, '\0'));
  ASSERT_EQ(chown(sectionFile().c_str(), 65534, 65534), 0);
  {
    rdrsvc::SlotMap writer;
    uid_t replaced = 0;
    ASSERT_TRUE(writer.create(&replaced));
    EXPECT_EQ(replaced, 65534u);
    struct stat st {};
    ASSERT_EQ(stat(sectionFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    rdrsvc::SlotMap reader;
    EXPECT_TRUE(reader.openExisting());
  }
  EXPECT_FALSE(testsupport::fileExists(sectionFile()));
}

TEST(TraceLog, WritesOnlyWhereTheFolderExistsAndCutsLongMessages) {
  testsupport::TempDir dir("rdrtrace");
  plat::kernel::setDriveFolder('c', dir.path());
  rdrsvc::setTraceFileName(rdrsvc::kServiceTraceFile);
  rdrsvc::traceLog("tag", "lost");
  EXPECT_FALSE(testsupport::fileExists(rdrsvc::traceFilePath()));

  dir.makeDir("tovelin");
  EXPECT_EQ(rdrsvc::traceFilePath(), dir.path() + "/tovelin/seedwardensrv.log");
  rdrsvc::traceLog(nullptr, "nothing");
  rdrsvc::traceLog("Workerth", "value %d", 7);
  std::string tag(40, 't');
  rdrsvc::traceLog(tag.c_str(), "%s", std::string(3000, 'm').c_str());
  std::string text = testsupport::readFile(rdrsvc::traceFilePath());
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  std::string line = text.substr(0, first);
  EXPECT_EQ(line[0], ' ');
  EXPECT_NE(line.find(std::string("|") + std::string(22, ' ') + "Workerth|value 7"), std::string::npos)
      << line;
  std::string second = text.substr(first + 1);
  EXPECT_NE(second.find("|" + tag + "|" + std::string(2047, 'm') + "\n"), std::string::npos);
  EXPECT_EQ(second.find(std::string(2048, 'm')), std::string::npos);
  EXPECT_EQ(text.find("nothing"), std::string::npos);
}

}  // namespace
