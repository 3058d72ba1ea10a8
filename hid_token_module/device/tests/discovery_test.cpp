// The device filter, discovery of the four kinds, enumeration states and the registry's walk.
#include <map>
#include <set>

#include "fixture.h"
#include "hiddev/device_filter.h"
#include "hiddev/device_winhid.h"
#include "hiddev/device_winscsi.h"

namespace {

using namespace hiddev;
using namespace hidtest;
using hidsim::Transport;

// Pins the result codes along with the fields: 0 for a usable filter, 1 when no field is left, 2
// for a single field and 3 when one is too long, here with 64 characters.
TEST(DeviceFilter, SplitsAsTheTokenizerDoes) {
  struct Case {
    std::string filter;
    int result;
    std::string volume, usb, hid;
  } cases[] = {
      {"tovelin,NOT_USED,NOT_USED", 0, "tovelin", "NOT_USED", "NOT_USED"},
      {"tr5400,vid_055c&pid_db08,vid_055c&pid_e618", 0, "tr5400", "vid_055c&pid_db08", "vid_055c&pid_e618"},
      {",,a,,b,,c,d", 0, "a", "b", "c"},  // empty fields are skipped; a fourth is not used
      {" \ta, b,\tc", 0, "a", "b", "c"},  // with three fields leading blanks go
      {" a, b", 0, " a", " b", ""},       // with two they stay
      {"a", 2, "", "", ""},
      {"", 1, "", "", ""},
      {",,,", 1, "", "", ""},
      {"a,b," + std::string(64, 'x'), 3, "", "", ""},
  };
  for (const auto& c : cases) {
    device_filter_fields f;
    EXPECT_EQ(split_device_filter(c.filter, f), c.result) << c.filter;
    // The empty texts in the failing rows are placeholders and are not compared.
    if (c.result != 0) continue;
    EXPECT_EQ(f.volume, c.volume) << c.filter;
    EXPECT_EQ(f.usb_id, c.usb) << c.filter;
    EXPECT_EQ(f.hid, c.hid) << c.filter;
  }
  EXPECT_EQ(split_hid_patterns("a||b|c"), (std::vector<std::string>{"a", "b", "c"}));
  // Thirteen patterns go in and the list stops at its maximum instead of failing.
  EXPECT_EQ(split_hid_patterns("1|2|3|4|5|6|7|8|9|10|11|12|13").size(), kHidPatternsMax);
}

// A SHA-1 digest has 20 bytes, which Base64 turns into seven groups of four characters with one
// padding sign at the end. That makes 28 characters for a path of any length.
TEST(DeviceId, IsBase64OfSha1OfThePath) {
  EXPECT_EQ(make_device_id("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  std::string id = make_device_id("\\\\?\\hid#vid_055c&pid_db08#1#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(id.size(), 28u);
  EXPECT_EQ(id.back(), '=');
}

using Discovery = DeviceFolderTest;

// Paths and transport classes of the registered devices.
std::map<std::string, std::string> registered() {
  // Meant for the time right after a first refresh, since each device found is expected to be in
  // STATE_NEW. The map is keyed by path, so two devices with one path would show up as a single
  // entry.
  std::map<std::string, std::string> out;
  device_base* d = nullptr;
  for (auto name = dev_first(&d, STATE_ANY); name; name = dev_next(&d, STATE_ANY)) {
    std::string cls = dynamic_cast<device_winhid*>(d)           ? "winhid"
                      : dynamic_cast<device_winhid_ctrl_io*>(d) ? "ctrl_io"
                      : dynamic_cast<device_winhid_hs*>(d)      ? "hs"
                      : dynamic_cast<device_winscsi*>(d)        ? "scsi"
                                                                : "other";
    out[d->path()] = cls;
    EXPECT_EQ(*name, make_device_id(d->path()));
    EXPECT_EQ(d->state(), STATE_NEW);
  }
  return out;
}

TEST_F(Discovery, FindsTheFourKindsWithTheirTransports) {
  std::string p1093 = attach(Transport::Report1093, "a");
  std::string p65 = attach(Transport::Report65, "b");
  std::string feature = attach(Transport::Feature65, "c");
  std::string cdrom = attach(Transport::Cdrom, "d");
  // A Tovelin token of the same folder is no HID token.
  sim_->attach({"tv", Transport::Report65, "e854", "1230", "", 0, nullptr});

  EXPECT_EQ(dev_refresh(kAllKinds), 4);
  auto found = registered();
  std::string lowerCdrom = cdrom;
  // The disk's path is registered in lower case, while the HID paths keep their own. The cast is
  // needed because tolower is undefined for negative char values.
  for (char& c : lowerCdrom) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(found, (std::map<std::string, std::string>{
                       {p1093, "winhid"}, {p65, "hs"}, {feature, "ctrl_io"}, {lowerCdrom, "scsi"}}));
}

TEST_F(Discovery, FiltersFindWhatTheirFieldsName) {
  std::string p1093 = attach(Transport::Report1093, "a");
  attach(Transport::Report65, "b");
  std::string cdrom = attach(Transport::Cdrom, "d");

  // All rows run against the same three tokens, so the counts show which field finds which kind:
  // the first one the disk, the third one the HID tokens.
  struct Case {
    std::string filter;
    size_t found;
  } cases[] = {
      {"tovelin,NOT_USED,NOT_USED", 1},                    // the disk only: no path holds NOT_USED
      {"NOTUSED,vid_055c&pid_db08,vid_055c&pid_db08", 1},  // the HID token only
      {"tr5400,vid_055c", 1},                              // two fields: no HID discovery
      {"nothing,x,VID_055C&PID_DB08", 0},                  // upper case never matches
      {"nothing,x,vid_055c|pid_db08", 2},                  // both patterns in one path: listed once
      {std::string(256, 'x') + ",x,vid_055c", 0},          // too long a filter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_manager().discover(c.filter).size(), c.found) << c.filter;
  }
  // The second pattern is a part of the first, so both match the same path, and one row has to
  // come back.
  auto rows = registry_manager().discover("nothing,x,vid_055c&pid_db08|pid_db08");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], p1093);  // the path's own letter case
}

TEST_F(Discovery, EnumerationMarksArrivalsAndRemovals) {
  attach(Transport::Report65, "a");
  attach(Transport::Cdrom, "b");
  // Starting at -1 shows that the call writes both counts, even when one of them is 0.
  int gone = -1, fresh = -1;
  EXPECT_EQ(dev_enumerate(&gone, &fresh, kAllKinds), 0);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(fresh, 2);

  sim_->unplug("a");
  dev_enumerate(&gone, &fresh, kAllKinds);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(fresh, 0);
  // An unplugged device stays registered as STATE_GONE until dev_prune, and the one still there
  // moves on from STATE_NEW to STATE_SEEN. A multiset compares the two without relying on the
  // order of the walk.
  std::multiset<int> states;
  device_base* d = nullptr;
  for (auto n = dev_first(&d, STATE_ANY); n; n = dev_next(&d, STATE_ANY)) states.insert(d->state());
  EXPECT_EQ(states, (std::multiset<int>{STATE_SEEN, STATE_GONE}));
  EXPECT_TRUE(dev_first(&d, STATE_GONE));
  dev_prune();
  EXPECT_FALSE(dev_first(&d, STATE_GONE));
  // A walk that finds nothing also sets the caller's pointer to null.
  EXPECT_EQ(d, nullptr);

  // The pruned device left no record, so the same token counts as a new arrival.
  sim_->plug("a");
  dev_enumerate(&gone, &fresh, kAllKinds);
  EXPECT_EQ(fresh, 1);
}

// The loop passes d to dev_next after dev_remove has taken that device out, so the walk has to
// keep its place without it. The path is copied before the removal. All three devices are visited
// and two remain.
TEST_F(Discovery, RemovingTheCurrentDeviceDoesNotSkipTheNext) {
  for (auto id : {"a", "b", "c"}) attach(Transport::Report65, id);
  ASSERT_EQ(dev_refresh(kAllKinds), 3);
  std::vector<std::string> seen;
  device_base* d = nullptr;
  for (auto n = dev_first(&d, STATE_ANY); n; n = dev_next(&d, STATE_ANY)) {
    seen.push_back(d->path());
    if (seen.size() == 1) {
      EXPECT_EQ(dev_remove(d), 0);
    }
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(registry_manager().devices().size(), 2u);
}

TEST_F(Discovery, RegistryRefusesDevicesItDoesNotHold) {
  // The token exists and can be reached, but no refresh has run, so the registry does not hold
  // this object. Each call has to refuse it with 1, or with no name.
  device_winhid_hs stranger(attach(Transport::Report65, "a"));
  uint32_t size = 0;
  EXPECT_EQ(dev_open(&stranger), 1);
  EXPECT_EQ(dev_close(&stranger), 1);
  EXPECT_EQ(dev_name(&stranger), std::nullopt);
  EXPECT_EQ(dev_set_name(&stranger, "x"), 1);
  EXPECT_EQ(dev_unlock(&stranger), 1);
  EXPECT_EQ(dev_remove(&stranger), 1);
  EXPECT_EQ(dev_direct_max(&stranger, &size), 1);

  // The refresh registers a device object of the registry's own for the same token, and the calls
  // accept that one.
  dev_refresh(kAllKinds);
  device_base* d = nullptr;
  ASSERT_TRUE(dev_first(&d, STATE_ANY));
  EXPECT_EQ(dev_set_name(d, "Label"), 0);
  device_base* byName = nullptr;
  EXPECT_EQ(dev_open_by_name("Label", &byName), 0);
  EXPECT_EQ(byName, d);
  EXPECT_EQ(dev_open_by_name("label", &byName), 1);  // names compare exactly
  EXPECT_EQ(*dev_name(d), "Label");
}

}  // namespace
