// Paths, scores and purging of the phone directory, and the list shown to the host.

#include <gtest/gtest.h>

#include "common/platform/net/sockets.h"

#include <cstring>

#include "directory/phone_directory.h"
#include "directory/phone_selection.h"
#include "link/phone_link.h"

namespace engine {
namespace {

// Exercises the phone directory by itself, then the two functions that work on its entries:
// building the host's list and choosing the best phone. A phone can be reached by network address,
// by adb forward or by usbmuxd handle, and most tests follow how a link's outcome changes the
// score or the availability of one of these paths. The link class here only carries what
// identifies the path: phone id, remote address and cable flag. Starting scores and states are
// written straight into the entries under the directory's lock, and results are mostly read back
// from a snapshot.
class RecordLink final : public PhoneLink {
 public:
  RecordLink(const PhoneId& id, const sockaddr_in& a, bool usb) {
    phoneId = id;
    viaUsb = usb;
    std::memcpy(&remoteAddress, &a, sizeof a);
  }
  bool send(const uint8_t*, size_t) override { return true; }
  void close() override {}
};

// Ids differ in byte 0 alone; byte 9 is the same in all of them.
PhoneId idOf(uint8_t b) {
  PhoneId id;
  id.bytes[0] = b;
  id.bytes[9] = 1;
  return id;
}

// Takes the port in host order and stores it in network order, unlike phoneFound, whose port
// argument must already be converted.
sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

class DirectoryTest : public ::testing::Test {
 protected:
  PhoneDirectory dir;
  PhoneId id = idOf(1);
  sockaddr_in home = v4("198.51.100.7", 4699);

  // Returns a copy, so call it again after each change. A phone that has gone yields a default
  // entry, which is why the failure test checks the id before the other fields.
  PhoneEntry entry() {
    auto all = dir.snapshot();
    for (auto& e : all)
      if (e.id == id) return e;
    return PhoneEntry{};
  }
  RecordLink linkTo(const sockaddr_in& a, bool usb = false) { return RecordLink(id, a, usb); }
};

TEST_F(DirectoryTest, NamesAndAddressesMerge) {
  dir.phoneFound(id, 2, "First", reinterpret_cast<sockaddr*>(&home), htons(4699));
  dir.phoneFound(id, 7, "", reinterpret_cast<sockaddr*>(&home), htons(4699));
  EXPECT_STREQ(entry().name, "First");  // an empty name keeps the stored one
  EXPECT_EQ(entry().kind, 2);           // the kind of a known phone stays

  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr.s6_addr[15] = 1;
  // Three rules at once: the IPv6 address is stored beside the IPv4 one, the port comes from the
  // argument (six's own is 0, yet 4700 is kept), and a name of 300 characters is cut to 255.
  dir.phoneFound(id, 2, std::string(300, 'x').c_str(), reinterpret_cast<sockaddr*>(&six), htons(4700));
  PhoneEntry e = entry();
  EXPECT_EQ(e.address4.sin_family, AF_INET);
  EXPECT_EQ(ntohs(e.address6.sin6_port), 4700);
  EXPECT_EQ(strlen(e.name), 255u);
}

TEST_F(DirectoryTest, LastPathGoneRemovesThePhone) {
  dir.phoneFound(id, 2, "P", reinterpret_cast<sockaddr*>(&home), htons(4699));
  dir.androidPhoneAttached(id, 2, "", 4600);
  // Detaching returns true only when it took the last path and the phone left the directory with
  // it.
  EXPECT_FALSE(dir.androidPhoneDetached(id));  // the network address still reaches it
  EXPECT_EQ(entry().id, id);

  PhoneId usbOnly = idOf(2);
  dir.androidPhoneAttached(usbOnly, 2, "U", 4601);
  EXPECT_TRUE(dir.androidPhoneDetached(usbOnly));
  // "Phone" is the name returned for an id the directory does not hold, so this shows that the
  // entry is gone.
  EXPECT_EQ(dir.phoneName(usbOnly), "Phone");

  dir.iosDeviceAttached(usbOnly, 2, 33, true, "I");
  EXPECT_FALSE(dir.iosDeviceDetached(99));  // unknown handle: nothing changes
  // An iOS device is detached by its handle, not by its phone id; 33 is the handle it was attached
  // with.
  EXPECT_TRUE(dir.iosDeviceDetached(33));
}

// A success adds 1 to a score of zero or more and lifts a negative one straight to 0: 3 becomes 4,
// while -7 and -1 both become 0. Only the path that carried the stream changes.
TEST_F(DirectoryTest, StreamingRaisesTheScoreOfItsPath) {
  // The adb forward of an Android phone (kind 2) counts as the cable, whatever link carried
  // the stream; another kind's forward does not.
  struct Case {
    const char* what;
    int32_t kind;
    bool adbForward, viaUsb;
    int32_t networkBefore, usbBefore;
    int32_t networkAfter, usbAfter;
  } cases[] = {
      {"network at -7", 2, false, false, -7, 0, 0, 0},
      {"network at 3", 2, false, false, 3, 0, 4, 0},
      {"network at 0", 2, false, false, 0, 0, 1, 0},
      {"network at -1", 2, false, false, -1, 0, 0, 0},
      {"adb forward at 1", 2, true, false, 5, 1, 5, 2},
      {"adb forward at -4", 2, true, false, 5, -4, 5, 0},
      {"adb forward of kind 7", 7, true, false, 5, 1, 6, 1},
      {"usbmuxd cable", 7, false, true, 5, 2, 5, 3},
  };
  for (const Case& c : cases) {
    // Entries keep their scores and paths between reports, so each case starts from an empty
    // directory.
    dir.clear();
    dir.phoneFound(id, c.kind, "P", reinterpret_cast<sockaddr*>(&home), htons(4699));
    if (c.adbForward) dir.androidPhoneAttached(id, c.kind, "", 4600);
    {
      // The entry is written under the lock, as findLocked requires; the block ends it before
      // recordLinkState is called.
      std::lock_guard lock(dir.lock());
      dir.findLocked(id)->networkScore = c.networkBefore;
      dir.findLocked(id)->usbScore = c.usbBefore;
    }
    auto link = c.adbForward ? linkTo(v4("127.0.0.1", 4600)) : linkTo(home, c.viaUsb);
    auto r = dir.recordLinkState(link, LinkState::Streaming);
    EXPECT_TRUE(r.changed) << c.what;
    EXPECT_EQ(entry().networkScore, c.networkAfter) << c.what;
    EXPECT_EQ(entry().usbScore, c.usbAfter) << c.what;
  }
}

// How fast a path is lost depends on how surely it is known. A matching network address goes at
// once, and its score drops by 1 but not below -10. An adb forward goes at once with its score
// unchanged. A cable, or a network link whose address matches nothing stored, only loses 1 point
// until the score falls below -11: from -10 to -11 the path stays, from -11 to -12 it goes.
TEST_F(DirectoryTest, FailureTakesAwayThePathThatFailed) {
  struct Case {
    const char* what;
    bool viaUsb;
    bool adbLink;
    bool matchingAddress;
    int32_t networkScore, usbScore;
    // expected afterwards
    bool address4Kept, usbAvailable;
    int32_t networkAfter, usbAfter;
  } cases[] = {
      {"address4 matches at -10", false, false, true, -10, 0, false, true, -10, 0},
      {"address4 matches", false, false, true, 2, 0, false, true, 1, 0},
      {"adb forward fails", false, true, false, 0, 1, true, false, 0, 1},
      {"cable link at -11", true, false, false, 0, -11, true, false, 0, -12},
      {"cable link at -10", true, false, false, 0, -10, true, true, 0, -11},
      {"unknown address", false, false, false, -3, 0, true, true, -4, 0},
      {"unknown address at -11", false, false, false, -11, 0, false, true, -12, 0},
  };
  for (const Case& c : cases) {
    dir.clear();
    dir.phoneFound(id, 2, "P", reinterpret_cast<sockaddr*>(&home), htons(4699));
    dir.androidPhoneAttached(id, 2, "", 4600);  // a second path keeps the entry alive
    {
      std::lock_guard lock(dir.lock());
      PhoneEntry* e = dir.findLocked(id);
      e->networkScore = c.networkScore;
      e->usbScore = c.usbScore;
      // Turns the adb phone into one reached by usbmuxd. Its usbAvailable flag stays set from the
      // attach above, so the case can show whether the failure clears it.
      if (c.viaUsb) e->adbAddress = {};
      if (c.viaUsb) e->iosUsbHandle = 5;
    }
    sockaddr_in target = c.adbLink ? v4("127.0.0.1", 4600)
                                   : (c.matchingAddress ? home : v4("203.0.113.1", 4699));
    auto link = linkTo(target, c.viaUsb);
    dir.recordLinkState(link, LinkState::Failed);
    PhoneEntry e = entry();
    ASSERT_EQ(e.id, id) << c.what;
    EXPECT_EQ(e.address4.sin_family != 0, c.address4Kept) << c.what;
    EXPECT_EQ(e.networkScore, c.networkAfter) << c.what;
    EXPECT_EQ(e.usbScore, c.usbAfter) << c.what;
    EXPECT_EQ(e.usbAvailable, c.usbAvailable) << c.what;
  }
}

TEST_F(DirectoryTest, UnknownPhoneReportsNothing) {
  auto link = linkTo(home);
  auto r = dir.recordLinkState(link, LinkState::Failed);
  EXPECT_FALSE(r.changed);
}

TEST_F(DirectoryTest, PhoneListLeavesOutFailedConnectingAndNameless) {
  PhoneId ids[5] = {idOf(1), idOf(2), idOf(3), idOf(4), idOf(5)};
  const char* names[5] = {"Streamed", "Idle", "", "Failing", "Waiting"};
  LinkState states[5] = {LinkState::Streaming, LinkState::Idle, LinkState::Idle, LinkState::Failed,
                         LinkState::PasscodeRequired};
  for (int i = 0; i < 5; ++i) {
    dir.phoneFound(ids[i], 2, names[i], reinterpret_cast<sockaddr*>(&home), htons(4699));
    // Taken after phoneFound and released at the end of each round, so the next phoneFound runs
    // without the lock held.
    std::lock_guard lock(dir.lock());
    dir.findLocked(ids[i])->linkState = states[i];
  }
  // Held to the end of the test, because the list is built from the live entries and these are
  // edited again below.
  std::lock_guard lock(dir.lock());
  PhoneList list = buildPhoneList(dir.entriesLocked(), ids[0], false);
  std::vector<std::string> shown;
  // The star is this test's own mark for the current item; the " [WiFi]" suffix comes from
  // buildPhoneList, which here adds it to the streamed phone alone.
  for (auto& item : list.items) shown.push_back(item.name + (item.current ? "*" : ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"Streamed [WiFi]*", "Idle", "Waiting"}));
  EXPECT_FALSE(list.reconnectByCable);

  // The streamed phone is listed even without a name.
  dir.findLocked(ids[0])->name[0] = 0;
  // With a cable now available for a phone streamed over the network, the list asks for a
  // reconnect by cable.
  dir.findLocked(ids[0])->usbAvailable = true;
  list = buildPhoneList(dir.entriesLocked(), ids[0], false);
  EXPECT_EQ(list.items.front().name, " [WiFi]");
  EXPECT_TRUE(list.reconnectByCable);
}

TEST_F(DirectoryTest, BestPhoneSkipsTakenAndBusyPhonesAndKeepsTiesInOrder) {
  PhoneId a = idOf(1), b = idOf(2), c = idOf(3);
  for (PhoneId p : {a, b, c}) dir.phoneFound(p, 7, "P", reinterpret_cast<sockaddr*>(&home), htons(4699));
  // The lock stays held because selectBestPhone returns a pointer into the entries.
  std::lock_guard lock(dir.lock());
  EXPECT_EQ(selectBestPhone(dir.entriesLocked(), {})->id, a);  // equal scores: first reported
  dir.findLocked(b)->networkScore = 3;
  dir.findLocked(c)->usbScore = 5;
  // A usb score of 5 beats a network score of 3. With c taken, b follows; once b is also
  // connecting, a wins although both its scores are 0.
  EXPECT_EQ(selectBestPhone(dir.entriesLocked(), {})->id, c);
  EXPECT_EQ(selectBestPhone(dir.entriesLocked(), {c})->id, b);
  dir.findLocked(b)->linkState = LinkState::Connecting;
  EXPECT_EQ(selectBestPhone(dir.entriesLocked(), {c})->id, a);
}

}  // namespace
}  // namespace engine
