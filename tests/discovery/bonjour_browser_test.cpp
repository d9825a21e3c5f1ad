// The Bonjour reply chain against a stand-in library whose replies the test queues.

#include "discovery/bonjour_browser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace engine {
namespace {

// Drives a BonjourBrowser through browse, resolve and address replies with no daemon, checking
// what it reports, notes and releases. The fake library hands out FakeOp objects as operation
// handles, and a test queues replies on them as closures. A later poll() of the browser finds the
// operation's socket readable and calls processResult, which runs those closures and so enters the
// browser's own callbacks. Each stage needs a poll of its own, because the next operation exists
// only after the reply before it was processed. Released operations stay in memory, so use after
// release and double release show up as test failures.
struct FakeOp {
  enum Kind { Browse, Resolve, AddrInfo, Record } kind = Browse;
  void* callback = nullptr;
  void* context = nullptr;
  uint32_t interfaceIndex = 0;
  std::string name;  // instance, or host for lookups
  uint16_t recordType = 0;
  // Starts at a value no test passes, so the check for 0 in the address lookup test succeeds only
  // if getAddrInfo really stored its argument.
  uint32_t protocol = 99;
  std::vector<std::function<void()>> queued;
  // Returned after the queued replies have run, not in place of them.
  BonjourError processError = kBonjourNoError;  // what processing its replies returns
  bool hungUp = false;                          // its socket reports a hang-up
};

// Owns every operation ever started until a test clears the list. Releasing one only adds its
// pointer to the released set, so a stale handle still points at valid memory and can be
// recognised. The tests clear ops and released together: a later allocation could get an old
// address and would otherwise count as already released.
struct FakeLibrary {
  std::vector<std::unique_ptr<FakeOp>> ops;
  std::set<FakeOp*> released;
  FakeOp* processing = nullptr;
  bool releasedWhileProcessing = false;
  BonjourError resolveResult = kBonjourNoError;
  BonjourError lookupResult = kBonjourNoError;
  int readable[2] = {-1, -1};  // holds a byte: always readable
  int idle[2] = {-1, -1};      // never readable
  int hungUp[2] = {-1, -1};    // write end closed: hangs up
  bool reuseReleased = false;  // hand a released operation's address out again, as malloc does

  // Creates an operation and writes its handle to ref. Handles are plain FakeOp pointers, and they
  // stay valid while ops grows because the vector holds unique_ptrs, not the objects.
  FakeOp* add(FakeOp::Kind kind, void* callback, void* context, BonjourRef* ref,
              uint32_t interfaceIndex = 0, const char* name = "", uint16_t recordType = 0) {
    if (reuseReleased && !released.empty()) {
      // The set is ordered by pointer, so this takes the lowest released address. The entry is
      // overwritten in place: ops does not grow, and ofKind lists it under its new kind from now
      // on.
      FakeOp* again = *released.begin();
      // The address is live again. Left in the set, its first use would be reported as use after
      // release, and its next release as a double one.
      released.erase(again);
      *again = FakeOp{};
      again->kind = kind;
      again->callback = callback;
      again->context = context;
      again->interfaceIndex = interfaceIndex;
      again->name = name;
      again->recordType = recordType;
      *ref = reinterpret_cast<BonjourRef>(again);
      return again;
    }
    auto op = std::make_unique<FakeOp>();
    op->kind = kind;
    op->callback = callback;
    op->context = context;
    op->interfaceIndex = interfaceIndex;
    op->name = name;
    op->recordType = recordType;
    ops.push_back(std::move(op));
    *ref = reinterpret_cast<BonjourRef>(ops.back().get());
    return ops.back().get();
  }
  // Includes released operations, in the order their entries were added. Tests that want open ones
  // must filter by the released set themselves.
  std::vector<FakeOp*> ofKind(FakeOp::Kind k) {
    std::vector<FakeOp*> r;
    for (auto& o : ops)
      if (o->kind == k) r.push_back(o.get());
    return r;
  }
};
// The entry-point lambdas capture nothing, so they reach the current test's library through this
// pointer. SetUp sets it, and TearDown clears it only once the browser is gone.
FakeLibrary* fake = nullptr;
FakeOp* opOf(BonjourRef ref) { return reinterpret_cast<FakeOp*>(ref); }
BonjourRef refOf(FakeOp* op) { return reinterpret_cast<BonjourRef>(op); }

// Records a non-fatal failure and goes on, which works because the memory of a released operation
// is still there.
void checkLive(FakeOp* op) {
  if (fake->released.count(op)) ADD_FAILURE() << "operation used after its release";
}

// Builds the function table the browser runs on. With withAddressLookup false, getAddrInfo keeps
// its default, and the tests then expect one A and one AAAA record query instead of a single
// address lookup.
BonjourEntryPoints fakeEntryPoints(bool withAddressLookup) {
  BonjourEntryPoints e;
  e.browse = [](BonjourRef* ref, uint32_t, uint32_t, const char*, const char*,
                BonjourBrowseReply reply, void* context) {
    fake->add(FakeOp::Browse, reinterpret_cast<void*>(reply), context, ref);
    return kBonjourNoError;
  };
  e.resolve = [](BonjourRef* ref, uint32_t, uint32_t interfaceIndex, const char* name,
                 const char*, const char*, BonjourResolveReply reply, void* context) {
    // A failing start returns before add, so no operation exists and ref is not written; the
    // browser then has nothing to release.
    if (fake->resolveResult != kBonjourNoError) return fake->resolveResult;
    fake->add(FakeOp::Resolve, reinterpret_cast<void*>(reply), context, ref, interfaceIndex, name);
    return kBonjourNoError;
  };
  e.queryRecord = [](BonjourRef* ref, uint32_t, uint32_t interfaceIndex, const char* fullName,
                     uint16_t type, uint16_t recordClass, BonjourRecordReply reply,
                     void* context) {
    EXPECT_EQ(recordClass, kDnsClassIn);
    if (fake->lookupResult != kBonjourNoError) return fake->lookupResult;
    fake->add(FakeOp::Record, reinterpret_cast<void*>(reply), context, ref, interfaceIndex,
              fullName, type);
    return kBonjourNoError;
  };
  if (withAddressLookup)
    e.getAddrInfo = [](BonjourRef* ref, uint32_t, uint32_t interfaceIndex, uint32_t protocol,
                       const char* host, BonjourAddressReply reply, void* context) {
      if (fake->lookupResult != kBonjourNoError) return fake->lookupResult;
      FakeOp* op = fake->add(FakeOp::AddrInfo, reinterpret_cast<void*>(reply), context, ref,
                             interfaceIndex, host);
      op->protocol = protocol;
      return kBonjourNoError;
    };
  // Turns the state of the operation into one of three pipe ends, so the browser can wait on real
  // descriptors. A hang-up wins over queued replies; otherwise the socket is readable exactly
  // while replies are queued.
  e.sockFd = [](BonjourRef ref) {
    checkLive(opOf(ref));
    if (opOf(ref)->hungUp) return fake->hungUp[0];
    return opOf(ref)->queued.empty() ? fake->idle[0] : fake->readable[0];
  };
  e.processResult = [](BonjourRef ref) {
    FakeOp* op = opOf(ref);
    checkLive(op);
    // Lets deallocate notice a release made from inside one of this operation's own replies.
    fake->processing = op;
    // The replies are moved out first, so one that queues another leaves it for the next call and
    // does not change the vector being walked.
    auto queued = std::move(op->queued);
    // A moved-from vector has no guaranteed content; sockFd needs it empty to show the socket as
    // idle again.
    op->queued.clear();
    for (auto& reply : queued) reply();
    fake->processing = nullptr;
    return op->processError;
  };
  e.deallocate = [](BonjourRef ref) {
    FakeOp* op = opOf(ref);
    // insert yields false in second when the pointer was already there, which means an earlier
    // release.
    if (!fake->released.insert(op).second) ADD_FAILURE() << "operation released twice";
    if (fake->processing == op) fake->releasedWhileProcessing = true;
  };
  return e;
}

// Stands in for the run that the browser reports to, and keeps what it is told for the tests to
// compare.
struct FakeRun : DiscoveryRun {
  bool running() const override { return on; }
  void report(const PhoneId& id, int32_t kind, const char* name, const sockaddr* address,
              uint16_t port) override {
    // The name is copied into a std::string, so it must not be null. The port is stored as passed,
    // in network order, hence the comparisons with htons(4699).
    Report r{id, kind, name, {}, port};
    // The address may live on the stack of the reply that delivered it, so it is copied here. A
    // family other than AF_INET is copied at the size of sockaddr_in6.
    std::memcpy(&r.address, address,
                address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    reports.push_back(r);
  }
  // Joins place and code into one string, so place mc with code 489 is kept as "mc:489".
  void recordError(std::string_view place, int32_t code) override {
    notes.push_back(std::string(place) + ":" + std::to_string(code));
  }
  struct Report {
    PhoneId id;
    int32_t kind;
    std::string name;
    sockaddr_storage address;
    uint16_t port;
  };
  bool on = true;
  std::vector<Report> reports;
  std::vector<std::string> notes;
};

// 32 hex digits, a space and a label. The second half repeats the first in capitals, so the id
// check covers both letter cases.
constexpr const char* kInstance = "0123456789abcdef0123456789ABCDEF Kitchen";
// The same instance as a resolve reply spells it: DNS text form writes the space as a backslash
// and its decimal code, 032.
constexpr const char* kFullName =
    "0123456789abcdef0123456789ABCDEF\\032Kitchen._tovekwebcam._tcp.local.";
// Differs from FakeOp's default of 0, so a check against it proves the index was handed on.
constexpr uint32_t kInterface = 4;

// Sets up the fake library, a recording run and the pipes. The api is declared before the browser
// and so outlives it, which matters because the browser keeps using that object.
class BonjourChain : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &library;
    ASSERT_EQ(pipe(library.readable), 0);
    ASSERT_EQ(pipe(library.idle), 0);
    // This one byte is never read, so the descriptor stays readable for the whole test.
    ASSERT_EQ(write(library.readable[1], "x", 1), 1);
    ASSERT_EQ(pipe(library.hungUp), 0);
    // With no writer left, polling the read end reports a hang-up.
    close(library.hungUp[1]);
  }
  void TearDown() override {
    // Must come first: destroying the browser releases its open operations through fake.
    browser.reset();
    // The write end of hungUp is missing here because SetUp has already closed it.
    for (int fd : {library.readable[0], library.readable[1], library.idle[0], library.idle[1],
                   library.hungUp[0]})
      close(fd);
    fake = nullptr;
  }
  // Starts a browser with its browse open. A test that calls this again must reset the old browser
  // first, since the api it uses is replaced here. A failed assertion leaves only this helper, not
  // the calling test.
  void make(bool withAddressLookup) {
    api = std::make_unique<BonjourApi>(fakeEntryPoints(withAddressLookup));
    browser = std::make_unique<BonjourBrowser>(*api, run);
    ASSERT_TRUE(browser->startBrowse());
  }
  // Browse reply, then resolve reply: leaves the resolve and its lookups open.
  FakeOp* browseAndResolve(const char* fullName = kFullName) {
    // Two polls, one per stage: the first delivers the browse reply and should start a resolve,
    // the second delivers the resolve reply and should start the lookups.
    FakeOp* b = library.ofKind(FakeOp::Browse).at(0);
    b->queued.push_back([b] {
      reinterpret_cast<BonjourBrowseReply>(b->callback)(refOf(b), 2, kInterface, 0, kInstance,
                                                        "_tovekwebcam._tcp.", "local.",
                                                        b->context);
    });
    browser->poll();
    auto resolves = library.ofKind(FakeOp::Resolve);
    // Gives null when the resolve could not start, as when resolveResult holds an error; callers
    // that need the resolve assert on the result.
    if (resolves.size() != 1) return nullptr;
    FakeOp* r = resolves[0];
    EXPECT_EQ(r->name, kInstance);
    EXPECT_EQ(r->interfaceIndex, kInterface);
    // The closure keeps its own copy, as it runs later, during the poll.
    std::string name = fullName;
    r->queued.push_back([r, name] {
      reinterpret_cast<BonjourResolveReply>(r->callback)(refOf(r), 0, kInterface, 0,
                                                         name.c_str(), "phone.local.",
                                                         htons(4699), 0, nullptr, r->context);
    });
    browser->poll();
    return r;
  }
  // Queues a reply and does not deliver it; the next poll does. The data is captured by value so
  // that its pointer is valid then, and the record type is echoed from the query.
  static void answerRecord(FakeOp* q, std::vector<uint8_t> data) {
    q->queued.push_back([q, data] {
      reinterpret_cast<BonjourRecordReply>(q->callback)(refOf(q), 2, kInterface, 0, "phone.local.",
                                                        q->recordType, kDnsClassIn,
                                                        uint16_t(data.size()), data.data(), 120,
                                                        q->context);
    });
  }

  FakeLibrary library;
  FakeRun run;
  std::unique_ptr<BonjourApi> api;
  std::unique_ptr<BonjourBrowser> browser;
};

// The digits of kInstance taken in pairs: "01" gives 0x01, "23" gives 0x23, and "ab" and "AB" both
// give 0xAB.
const std::array<uint8_t, 16> kId{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Runs once with the A query answering first and once with the AAAA query, since either may win
// and the other must then be closed unanswered.
TEST_F(BonjourChain, FirstRecordAnswerIsTheOnlyReport) {
  const std::vector<uint8_t> v4{198, 51, 100, 2};
  std::vector<uint8_t> linkLocal(16, 0);
  // Together with the bytes below this makes fe80::2, a link-local address.
  linkLocal[0] = 0xfe;
  linkLocal[1] = 0x80;
  linkLocal[15] = 2;
  struct Case {
    uint16_t firstType;
    std::vector<uint8_t> data;
    int family;
  } cases[] = {{kDnsTypeA, v4, AF_INET}, {kDnsTypeAaaa, linkLocal, AF_INET6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    // The previous browser is already gone at this point, so no handle into the freed operations
    // is left.
    library.ops.clear();
    library.released.clear();
    run.reports.clear();
    make(false);
    FakeOp* r = browseAndResolve();
    ASSERT_TRUE(r);
    auto queries = library.ofKind(FakeOp::Record);
    ASSERT_EQ(queries.size(), 2u);
    for (FakeOp* q : queries) EXPECT_EQ(q->name, "phone.local.");
    // Picks the query by its type, so the test does not depend on the order in which the browser
    // starts the two.
    FakeOp* first = queries[0]->recordType == c.firstType ? queries[0] : queries[1];
    FakeOp* other = first == queries[0] ? queries[1] : queries[0];
    answerRecord(first, c.data);
    browser->poll();

    ASSERT_EQ(run.reports.size(), 1u);
    const auto& rep = run.reports[0];
    EXPECT_EQ(rep.id.bytes, kId);
    EXPECT_EQ(rep.kind, 7);
    // The label "Kitchen" from the instance is not passed on; a phone found this way is reported
    // with an empty name.
    EXPECT_EQ(rep.name, "");
    EXPECT_EQ(rep.port, htons(4699));
    ASSERT_EQ(rep.address.ss_family, c.family);
    if (c.family == AF_INET6) {
      // A link-local address is of no use without the interface it came from.
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6&>(rep.address).sin6_scope_id, kInterface);
    }
    // The lookup, its other half and the resolve are closed; only the browse stays.
    EXPECT_EQ(library.released, (std::set<FakeOp*>{r, first, other}));
    // The release has to wait until processResult returns, even though the answer that caused it
    // arrived inside that call.
    EXPECT_FALSE(library.releasedWhileProcessing);
    EXPECT_EQ(browser->openOperations(), 1u);
    EXPECT_TRUE(run.notes.empty());
    browser.reset();
  }
}

// With getAddrInfo present, one operation with protocol 0 replaces the two record queries.
TEST_F(BonjourChain, AddressLookupAsksForBothFamiliesAtOnce) {
  make(true);
  FakeOp* r = browseAndResolve();
  ASSERT_TRUE(r);
  auto lookups = library.ofKind(FakeOp::AddrInfo);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(library.ofKind(FakeOp::Record).size(), 0u);
  FakeOp* l = lookups[0];
  EXPECT_EQ(l->protocol, 0u);
  EXPECT_EQ(l->interfaceIndex, kInterface);
  for (int i = 0; i < 2; ++i) {  // a second answer in the same pass is not seen
    l->queued.push_back([l] {
      // Lives only for the length of the reply, so whatever is kept of it must be copied before
      // the callback returns.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, "198.51.100.2", &a.sin_addr);
      reinterpret_cast<BonjourAddressReply>(l->callback)(refOf(l), 2, kInterface, 0,
                                                         "phone.local.",
                                                         reinterpret_cast<sockaddr*>(&a), 120,
                                                         l->context);
    });
  }
  browser->poll();
  EXPECT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(library.released, (std::set<FakeOp*>{r, l}));
  EXPECT_FALSE(library.releasedWhileProcessing);
}

// A resolve that answers twice starts two lookups; the first address ends the resolve and both
// lookups, so nothing keeps the resolve's handle once the library gives that address to another
// operation, and the next phone is found.
TEST_F(BonjourChain, ResolveAnsweringTwiceLeavesNoStaleHandle) {
  for (bool withAddressLookup : {true, false}) {
    SCOPED_TRACE(withAddressLookup ? "address lookup" : "record queries");
    library.ops.clear();
    library.released.clear();
    // Makes a stale handle harmful: if the browser kept one, it would now name a live operation of
    // another kind, and using or releasing it would disturb that one.
    library.reuseReleased = true;
    run.reports.clear();
    make(withAddressLookup);
    FakeOp* b = library.ofKind(FakeOp::Browse).at(0);
    // Queues a browse reply, polls, and returns the open resolve started for that instance, or
    // null, together with the full name. Released entries are skipped because the list also holds
    // finished ones.
    auto announce = [&](const char* instance, const char* fullName) {
      std::string i = instance, f = fullName;
      b->queued.push_back([b, i] {
        reinterpret_cast<BonjourBrowseReply>(b->callback)(refOf(b), 2, kInterface, 0, i.c_str(),
                                                          "_tovekwebcam._tcp.", "local.", b->context);
      });
      browser->poll();
      FakeOp* r = nullptr;
      for (FakeOp* o : library.ofKind(FakeOp::Resolve))
        if (o->name == i && !library.released.count(o)) r = o;
      return std::make_pair(r, f);
    };
    // All the replies are queued before the poll, so one processResult call delivers them back to
    // back.
    auto answerResolve = [&](FakeOp* r, const std::string& fullName, int times) {
      for (int t = 0; t < times; ++t)
        r->queued.push_back([r, fullName] {
          reinterpret_cast<BonjourResolveReply>(r->callback)(refOf(r), 0, kInterface, 0, fullName.c_str(),
                                                             "phone.local.", htons(4699), 0, nullptr, r->context);
        });
      browser->poll();
    };
    // Looks for both kinds of lookup, so the same steps serve either variant of the library.
    auto openLookups = [&] {
      std::vector<FakeOp*> r;
      for (FakeOp::Kind k : {FakeOp::AddrInfo, FakeOp::Record})
        for (FakeOp* o : library.ofKind(k))
          if (!library.released.count(o)) r.push_back(o);
      return r;
    };
    // Queues an IPv4 answer that fits the kind of lookup. AAAA queries are left unanswered, as
    // four bytes are no answer to them.
    auto answer = [&](FakeOp* l, uint8_t last) {
      const std::vector<uint8_t> v4{198, 51, 100, last};
      if (l->kind == FakeOp::Record) {
        if (l->recordType != kDnsTypeA) return;
        answerRecord(l, v4);
      } else {
        l->queued.push_back([l, v4] {
          sockaddr_in a{};
          a.sin_family = AF_INET;
          std::memcpy(&a.sin_addr, v4.data(), 4);
          reinterpret_cast<BonjourAddressReply>(l->callback)(refOf(l), 2, kInterface, 0, "phone.local.",
                                                             reinterpret_cast<sockaddr*>(&a), 120, l->context);
        });
      }
    };

    auto [r1, full1] = announce(kInstance, kFullName);
    ASSERT_TRUE(r1);
    answerResolve(r1, full1, 2);
    auto first = openLookups();
    // Two resolve replies each start their own lookups: 2 x 1 with the address lookup, 2 x 2 with
    // A and AAAA queries.
    ASSERT_EQ(first.size(), withAddressLookup ? 2u : 4u);
    // Every lookup that can be answered is ready in the same poll, yet a single report may come
    // out of it.
    for (FakeOp* l : first) answer(l, 2);
    browser->poll();
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(browser->openOperations(), 1u);  // only the browse

    // The new resolve and its lookups take over released addresses. With the address lookup, three
    // were freed (a resolve and two lookups), and this round takes two of them.
    auto [r2, full2] = announce("11111111111111111111111111111111 Hall",
                                "11111111111111111111111111111111\\032Hall._tovekwebcam._tcp.local.");
    ASSERT_TRUE(r2);
    answerResolve(r2, full2, 1);
    for (FakeOp* l : openLookups()) answer(l, 3);
    browser->poll();
    ASSERT_EQ(run.reports.size(), 2u);
    // The first two digits of the second instance, "11", read as hex.
    EXPECT_EQ(run.reports[1].id.bytes[0], 0x11);
    EXPECT_EQ(browser->openOperations(), 1u);
    browser.reset();
  }
}

// A full name too short to carry an id yields a note and starts no lookup. Two operations stay
// open: the browse and the resolve.
TEST_F(BonjourChain, ShortFullNameIsNotedAndTheResolveStaysOpen) {
  make(false);
  FakeOp* r = browseAndResolve("a._tovekwebcam._tcp.local");  // 25 characters
  ASSERT_TRUE(r);
  EXPECT_EQ(run.notes, (std::vector<std::string>{"mc:489"}));
  EXPECT_TRUE(library.ofKind(FakeOp::Record).empty());
  EXPECT_TRUE(library.released.empty());
  EXPECT_EQ(browser->openOperations(), 2u);
}

// A start that fails leaves no note, no report and nothing to release, and what was already open
// stays open.
TEST_F(BonjourChain, OperationsThatCannotStartAreDroppedQuietly) {
  struct Case {
    const char* what;
    bool resolveFails;
    size_t openAfter;  // browse (+ resolve)
  } cases[] = {{"resolve", true, 1}, {"lookup", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    library.ops.clear();
    library.released.clear();
    library.resolveResult = c.resolveFails ? kBonjourServiceNotRunning : kBonjourNoError;
    // Set in both cases, but it matters only in the second: without a resolve no lookup is ever
    // tried.
    library.lookupResult = kBonjourServiceNotRunning;
    make(false);
    // The result is not checked, since it is null when the resolve fails to start.
    browseAndResolve();
    EXPECT_EQ(browser->openOperations(), c.openAfter);
    EXPECT_TRUE(run.notes.empty());
    EXPECT_TRUE(run.reports.empty());
    EXPECT_TRUE(library.released.empty());
    browser.reset();
  }
}

TEST_F(BonjourChain, EndOfRunReleasesEveryOpenOperationOnce) {
  make(false);
  ASSERT_TRUE(browseAndResolve());
  EXPECT_EQ(browser->openOperations(), 4u);  // browse, resolve, A and AAAA queries
  browser.reset();
  // Four distinct operations were released, and deallocate itself fails the test if one comes
  // twice.
  EXPECT_EQ(library.released.size(), 4u);
}

// The reply names a valid instance, so its error code is the only thing that can keep a resolve
// from starting. Unlike the codes in the departure test below, this one leaves the browse open.
TEST_F(BonjourChain, OtherErrorRepliesAreIgnored) {
  make(false);
  FakeOp* b = library.ofKind(FakeOp::Browse).at(0);
  b->queued.push_back([b] {
    reinterpret_cast<BonjourBrowseReply>(b->callback)(refOf(b), 2, kInterface, -65540, kInstance,
                                                      "_tovekwebcam._tcp.", "local.", b->context);
  });
  browser->poll();
  EXPECT_TRUE(library.ofKind(FakeOp::Resolve).empty());
  EXPECT_TRUE(library.released.empty());
  EXPECT_EQ(browser->openOperations(), 1u);
}

// The daemon goes away, seen on any one operation: every operation of the browse is released
// once, none is used again, and a new browse starts later and finds the phone.
TEST_F(BonjourChain, DaemonDepartureReleasesEverythingAndBrowsesAgain) {
  // The three ways the loss can show: an error inside a reply, an error returned by processResult,
  // or a hang-up on the socket.
  enum How { ErrorReply, ProcessFails, HangUp };
  struct Case {
    const char* what;
    How how;
    FakeOp::Kind on;
    BonjourError error;
  } cases[] = {
      {"browse reports unknown", ErrorReply, FakeOp::Browse, -65537},
      {"browse reports not running", ErrorReply, FakeOp::Browse, kBonjourServiceNotRunning},
      {"resolve reports unknown", ErrorReply, FakeOp::Resolve, -65537},
      {"record query reports unknown", ErrorReply, FakeOp::Record, -65537},
      {"processing a resolve fails", ProcessFails, FakeOp::Resolve, -65537},
      {"record query hangs up", HangUp, FakeOp::Record, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    library.ops.clear();
    library.released.clear();
    run.reports.clear();
    make(false);
    ASSERT_TRUE(browseAndResolve());
    std::vector<FakeOp*> open;
    for (auto& o : library.ops) open.push_back(o.get());
    ASSERT_EQ(open.size(), 4u);  // browse, resolve, A and AAAA queries
    FakeOp* target = library.ofKind(c.on).at(0);
    // Every operation hears of it in the same walk, as each has its own link to the daemon.
    for (FakeOp* o : open) {
      if (c.how == HangUp && o == target) {
        // No reply is queued, so the hang-up is all that this operation shows.
        o->hungUp = true;
        continue;
      }
      if (c.how == ProcessFails && o == target) o->processError = c.error;
      // When processing is to fail, the target still gets a reply, with error 0. Without one its
      // socket would stay idle, and processResult, which returns the error, would not be called.
      const BonjourError e = c.how == ErrorReply ? c.error : 0;
      if (c.how != ErrorReply && o != target) continue;
      o->queued.push_back([o, e] {
        // AddrInfo needs no case, because make(false) leaves only record queries as lookups.
        switch (o->kind) {
          case FakeOp::Browse:
            reinterpret_cast<BonjourBrowseReply>(o->callback)(refOf(o), 0, 0, e, nullptr,
                                                              nullptr, nullptr, o->context);
            break;
          case FakeOp::Resolve:
            reinterpret_cast<BonjourResolveReply>(o->callback)(refOf(o), 0, 0, e, nullptr,
                                                               nullptr, 0, 0, nullptr, o->context);
            break;
          default:
            reinterpret_cast<BonjourRecordReply>(o->callback)(refOf(o), 0, 0, e, nullptr, 0, 0,
                                                              0, nullptr, 0, o->context);
        }
      });
    }
    browser->poll();
    EXPECT_EQ(library.released, std::set<FakeOp*>(open.begin(), open.end()));
    // Replies can report the loss from inside processResult, so the clean-up has to come after
    // that call has returned.
    EXPECT_FALSE(library.releasedWhileProcessing);
    EXPECT_EQ(browser->openOperations(), 0u);

    // Walks before the retry touch nothing; then a new browse opens.
    for (int i = 1; i < BonjourBrowser::kRebrowseWalks; ++i) browser->poll();
    // ofKind also counts the released browse, so 1 means that kRebrowseWalks - 1 walks opened
    // nothing new; the next poll completes the count.
    EXPECT_EQ(library.ofKind(FakeOp::Browse).size(), 1u);
    browser->poll();
    auto browses = library.ofKind(FakeOp::Browse);
    ASSERT_EQ(browses.size(), 2u);
    EXPECT_EQ(browser->openOperations(), 1u);

    // The phone is found through the new browse.
    FakeOp* b = browses[1];
    b->queued.push_back([b] {
      reinterpret_cast<BonjourBrowseReply>(b->callback)(refOf(b), 2, kInterface, 0, kInstance,
                                                        "_tovekwebcam._tcp.", "local.", b->context);
    });
    browser->poll();
    auto resolves = library.ofKind(FakeOp::Resolve);
    ASSERT_EQ(resolves.size(), 2u);
    FakeOp* r = resolves[1];
    r->queued.push_back([r] {
      reinterpret_cast<BonjourResolveReply>(r->callback)(refOf(r), 0, kInterface, 0, kFullName,
                                                         "phone.local.", htons(4699), 0, nullptr,
                                                         r->context);
    });
    browser->poll();
    // The queries of the first round are still listed, so the released ones are passed over.
    for (FakeOp* q : library.ofKind(FakeOp::Record))
      if (!library.released.count(q) && q->recordType == kDnsTypeA)
        answerRecord(q, {198, 51, 100, 2});
    browser->poll();
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0].id.bytes, kId);
    browser.reset();
  }
}

// While the daemon stays away, the browse is tried again every few walks, never more often.
TEST_F(BonjourChain, RebrowseKeepsTryingAtItsPace) {
  make(false);
  FakeOp* b = library.ofKind(FakeOp::Browse).at(0);
  b->queued.push_back([b] {
    reinterpret_cast<BonjourBrowseReply>(b->callback)(refOf(b), 0, 0, kBonjourServiceNotRunning,
                                                      nullptr, nullptr, nullptr, b->context);
  });
  browser->poll();
  ASSERT_EQ(browser->openOperations(), 0u);
  int attempts = 0;
  BonjourEntryPoints failing = fakeEntryPoints(false);
  // The replacement lambda captures nothing, and a static can be used without capture; it points
  // at this test's local count.
  static int* counter = nullptr;
  counter = &attempts;
  failing.browse = [](BonjourRef*, uint32_t, uint32_t, const char*, const char*,
                      BonjourBrowseReply, void*) {
    ++*counter;
    return kBonjourServiceNotRunning;
  };
  // Swap the library under the same browser: the daemon is still down.
  *api = BonjourApi(failing);
  // A failed attempt starts the count afresh, so 3 x kRebrowseWalks walks give three attempts, the
  // last one on the final walk.
  for (int i = 0; i < 3 * BonjourBrowser::kRebrowseWalks; ++i) browser->poll();
  EXPECT_EQ(attempts, 3);
  *api = BonjourApi(fakeEntryPoints(false));
  // Once browse works again, one more full interval is enough to have it open.
  for (int i = 0; i < BonjourBrowser::kRebrowseWalks; ++i) browser->poll();
  EXPECT_EQ(browser->openOperations(), 1u);
  // attempts is about to go out of scope, and the static would otherwise keep pointing at it.
  counter = nullptr;
}

// With no entry point set, the wrapper answers by itself: calls that return an error give
// kBonjourServiceNotRunning and the socket is -1. startBrowse then returns false, so a caller can
// tell that no browse is running.
TEST(BonjourMissing, EveryEntryPointAnswersNotRunning) {
  BonjourApi api{BonjourEntryPoints{}};
  BonjourRef ref = nullptr;
  EXPECT_EQ(api.browse(&ref, 0, 0, kServiceType, nullptr, nullptr, nullptr),
            kBonjourServiceNotRunning);
  EXPECT_EQ(api.socketOf(ref), -1);
  EXPECT_EQ(api.processResult(ref), kBonjourServiceNotRunning);
  EXPECT_FALSE(api.hasAddressLookup());
  api.deallocate(ref);  // does nothing
  FakeRun run;
  BonjourBrowser browser(api, run);
  EXPECT_FALSE(browser.startBrowse());
}

}  // namespace
}  // namespace engine
