/*
 * Drives the token registry with a fake token that only logs its plug and unplug calls. For each
 * attach the registry settles the id, then passes it to a callback together with the drives and
 * device numbers in use, and the callback returns the finished entry. The log is declared outside
 * the registry's scope, so the calls made by its destructor can still be read.
 */
#include "simdev/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct FakeToken {
  explicit FakeToken(std::vector<std::string>* log, std::string id) : log(log), id(std::move(id)) {}
  void plug() {
    on = true;
    log->push_back("plug " + id);
  }
  void unplug() {
    on = false;
    log->push_back("unplug " + id);
  }
  bool plugged() const { return on; }
  std::vector<std::string>* log;
  std::string id;
  bool on = false;
};

using Registry = simdev::TokenRegistry<FakeToken>;

TEST(TokenRegistry, AttachesPlugsAndUnplugsByIdAndUnplugsAllAtTheEnd) {
  std::vector<std::string> log;
  std::vector<Registry::InUse> seen;
  {
    Registry r("/devices", "tok");
    // drive is captured by value because it is a parameter of make and is gone by the time the
    // registry calls the inner lambda.
    auto make = [&](char drive) {
      return [&, drive](const std::string& id, const Registry::InUse& inUse) {
        seen.push_back(inUse);
        Registry::Entry e;
        e.token = std::make_unique<FakeToken>(&log, id);
        e.path = "path-" + id;
        e.drive = drive;
        e.deviceNumber = drive ? 7 : 0;
        return e;
      };
    };
    EXPECT_EQ(r.attach("", make('E')), "tok1");
    EXPECT_EQ(r.attach("mine", make(0)), "mine");
    // A given id uses up no number: the second generated id is tok2, although it is the third
    // token.
    EXPECT_EQ(r.attach("", make(0)), "tok2");
    // The third call saw E and 7 from tok1 only; the zero drive and number of "mine" mean none and
    // are left out.
    EXPECT_EQ(seen.back().drives, std::set<char>{'E'});
    EXPECT_EQ(seen.back().deviceNumbers, std::set<uint32_t>{7});
    // Sorted by id, not in the order of attaching.
    EXPECT_EQ(r.ids(), (std::vector<std::string>{"mine", "tok1", "tok2"}));
    EXPECT_EQ(r.deviceDir(), "/devices");
    EXPECT_EQ(r.interfacePath("mine"), "path-mine");
    EXPECT_EQ(r.driveLetter("tok1"), 'E');
    EXPECT_EQ(r.deviceNumber("tok1"), 7u);

    r.unplug("mine");
    EXPECT_FALSE(r.isPlugged("mine"));
    EXPECT_TRUE(r.isPlugged("tok1"));
    r.plug("mine");
    EXPECT_TRUE(r.isPlugged("mine"));

    // Refused ids, and a token whose making fails, leave nothing behind.
    EXPECT_THROW(r.attach("mine", make(0)), std::runtime_error);
    EXPECT_THROW(r.attach("bad/id", make(0)), std::runtime_error);
    EXPECT_THROW(r.attach("broken",
                          [](const std::string&, const Registry::InUse&) -> Registry::Entry {
                            throw std::runtime_error("no");
                          }),
                 std::runtime_error);
    EXPECT_EQ(r.ids().size(), 3u);
    EXPECT_THROW(r.unplug("none"), std::out_of_range);
    EXPECT_THROW(r.token("none"), std::out_of_range);
    // Drops the entries logged so far, so that only the destructor's calls remain.
    log.clear();
  }
  // Sorted because the order in which tokens are unplugged at the end is not checked.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"unplug mine", "unplug tok1", "unplug tok2"}));
}

}  // namespace
