// Device lists through the device cache, against the scripted service's directory.
#include <atomic>
#include <thread>

#include "pellix/usync/device_lists.h"
#include "pellix/usync/users.h"
#include "pellix/usync/users_fixture.h"

namespace pellix::testing {
namespace {

using binary::Node;
using binary::NodeList;

// Looks up device lists through the client and checks three things: the devices returned, the
// requests sent and the entries left in the cache. Texts turns addresses into strings so that
// whole lists, including their order, can be compared. Answers come from the service's directory
// or from a scripted reply where the directory can't express the case. Two tests add threads, to
// show that the edit lock joins parallel fetches and keeps entries whole. Request counts run over
// a whole test, so an unchanged count means that nothing was sent.
std::vector<std::string> Texts(const std::vector<types::JID>& jids) {
  std::vector<std::string> out;
  for (const auto& j : jids) out.push_back(j.String());
  return out;
}

TEST_F(UsersTest, DeviceQueryShapeAndCache) {
  service_.Directory().AddDevice(PN("111", 0));
  service_.Directory().AddDevice(PN("111", 7));
  // A device address is asked as its user; a bot needs no query.
  auto first = C().GetUserDevices(ctx_, {PN("111", 4), types::JID{"867051314767696", 0, 0, 0, "bot"}});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The bot was passed second but comes first: it is appended during the cache pass, before the
  // query is answered.
  EXPECT_EQ(Texts(*first), (std::vector<std::string>{"867051314767696@bot", "111@s.whatsapp.net",
                                                     "111:7@s.whatsapp.net"}));
  auto sent = Sent("usync");
  ASSERT_EQ(sent.size(), 1u);
  // The address passed with device 4 appears in the request without its device. The sid isn't part
  // of this text, so it is checked separately below.
  EXPECT_EQ(Shape(sent[0]),
            "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"usync\"><usync context=\"message\" index=\"0\" "
            "last=\"true\" mode=\"query\"><query><devices version=\"2\"/></query><list><user "
            "jid=\"111@s.whatsapp.net\"/></list></usync></iq>");
  // The sid numbers like request ids.
  auto sid = sent[0].GetChildByTag({"usync"}).AttrGetter().OptionalString("sid");
  // A reverse search limited to position 0 can match just at the start, so this tests for a
  // prefix.
  EXPECT_EQ(sid.rfind(C().UniqueID(), 0), 0u) << sid;

  // The answer is cached under the user's address with the participant hash of its devices.
  auto entry = U().devices().Get(PN("111"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->dhash, usync::participantListHashV2(entry->devices));
  // Served from the cache without traffic.
  auto again = C().GetUserDevicesContext(ctx_, {PN("111")});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Texts(*again), (std::vector<std::string>{"111@s.whatsapp.net", "111:7@s.whatsapp.net"}));
  // Still the one request from the first lookup.
  EXPECT_EQ(Sent("usync").size(), 1u);

  // An entry without devices counts as a miss.
  {
    // The inner scope releases the lock before the next lookup, which takes it itself on a miss.
    auto lock = U().devices().Lock();
    U().devices().Put(PN("111"), usync::deviceCache{});
  }
  ASSERT_TRUE(C().GetUserDevices(ctx_, {PN("111")}).has_value());
  EXPECT_EQ(Sent("usync").size(), 2u);

  // A group address is refused before anything is sent.
  auto group = C().GetUserDevices(ctx_, {types::JID{"123-456", 0, 0, 0, "g.us"}});
  ASSERT_FALSE(group.has_value());
  // The address is neither cached, a messenger user nor a bot, so it goes to the usync query,
  // which refuses it while building the request.
  EXPECT_EQ(group.error().Text(), "unknown user server 'g.us'");
  EXPECT_EQ(Sent("usync").size(), 2u);
  EXPECT_TRUE(service_.Problems().empty());
}

TEST_F(UsersTest, DeviceListEntries) {
  // Entries the directory table cannot make: hosted devices, large and malformed ids, users the answer adds.
  Answer("usync", [](const Node&) {
    // Builds a device element; the hosted mark is added just when asked for, so plain devices lack
    // the attribute altogether.
    auto device = [](std::string id, bool hosted = false) {
      binary::AttrMap a{{"id", std::move(id)}};
      if (hosted) a.emplace("is_hosted", std::string("true"));
      return Node{"device", std::move(a), {}};
    };
    // Wraps devices in the two levels that the parser expects, "devices" and then "device-list".
    auto user = [](types::JID jid, NodeList devices) {
      return Node{"user", {{"jid", jid}},
                  NodeList{Node{"devices", {}, NodeList{Node{"device-list", {}, std::move(devices)}}}}};
    };
    return NodeList{Node{"usync", {},
                         NodeList{Node{"list", {},
                                       NodeList{user(LID("900"), {device("0"), device("99", true)}),
                                                user(PN("222"), {device("65537"), device("x"), device("5", true),
                                                                 Node{"other", {{"id", std::string("3")}}, {}}}),
                                                Node{"user", {}, {}}}}}}};
  });
  auto got = C().GetUserDevices(ctx_, {LID("900"), PN("222")});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Id 65537 comes out as device 1 (65537 - 65536), "x" is dropped, and the element that isn't a
  // device is ignored. Hosted devices move to another server: 99 to hosted.lid for a LID and 5 to
  // hosted for a phone number. The user without an address adds nothing.
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"900@lid", "900:99@hosted.lid", "222:1@s.whatsapp.net",
                                                   "222:5@hosted"}));
}

// Twenty uncached messenger users need two requests, and their devices are returned as one list.
TEST_F(UsersTest, MessengerDevicesGoFifteenToARequest) {
  std::vector<types::JID> users;
  for (int i = 0; i < 20; ++i) users.push_back(types::JID{std::to_string(1000 + i), 0, 0, 0, "msgr"});
  // Replies to whichever users the request names, so one handler serves both chunks.
  Answer("fbid:devices", [](const Node& n) {
    NodeList out;
    const Node device{"device", {{"id", std::string("2")}}, {}};
    const Node devices{"devices", {{"dhash", std::string("h")}}, NodeList{device}};
    for (const auto& u : n.GetChildByTag({"users"}).GetChildren()) {
      Node user{"user", {}, NodeList{devices}};
      // The address is copied from the request, since the cache entry is stored under the address
      // in the answer.
      user.Attrs["jid"] = u.Attrs.at("jid");
      out.push_back(std::move(user));
    }
    return NodeList{Node{"users", {}, std::move(out)}};
  });
  auto got = C().GetUserDevices(ctx_, users);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 20u);
  // The last input user, 1000 + 19, is also last in the result, so the order holds across the
  // chunks.
  EXPECT_EQ((*got)[19].String(), "1019:2@msgr");
  auto sent = Sent("fbid:devices");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].GetChildByTag({"users"}).GetChildren().size(), 15u);
  EXPECT_EQ(sent[1].GetChildByTag({"users"}).GetChildren().size(), 5u);
  // The second request starts at 1015, right after the fifteen users 1000 to 1014.
  EXPECT_EQ(Shape(sent[1]).rfind(
                "<iq to=\"s.whatsapp.net\" type=\"get\" xmlns=\"fbid:devices\"><users><user jid=\"1015@msgr\"/>", 0),
            0u)
      << Shape(sent[1]);
  auto entry = U().devices().Get(users[3]);
  ASSERT_TRUE(entry.has_value());
  // Messenger entries keep the hash sent in the answer, while usync entries get one computed from
  // their devices.
  EXPECT_EQ(entry->dhash, "h");
}

// Covers an error reply, a reply that lacks its list, and a call refused for its arguments.
TEST_F(UsersTest, QueryFailuresAreWrapped) {
  AnswerError("usync", 500, "internal-server-error");
  auto got = C().GetUserDevices(ctx_, {PN("333")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "failed to send usync query: info query returned status 500: internal-server-error");
  // An answer without the list.
  Answer("usync", [](const Node&) { return NodeList{Node{"usync", {}, {}}}; });
  got = C().GetUserDevices(ctx_, {PN("333")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "missing <list> element in response to usync query");
  // Neither failure left an entry behind, so a later lookup will ask again.
  EXPECT_FALSE(U().devices().Get(PN("333")).has_value());
  auto extras = U().usync(ctx_, {PN("333")}, "query", "message", {}, {UsyncQueryExtras{}, UsyncQueryExtras{}});
  ASSERT_FALSE(extras.has_value());
  EXPECT_EQ(extras.error().Text(), "only one extra parameter may be provided to usync()");
}

TEST_F(UsersTest, ParallelLookupsOfOneUncachedUserMakeOneQuery) {
  service_.Directory().AddDevice(PN("444", 2));
  // The answer waits until every caller has started, so they all miss the cache at first.
  constexpr int kCallers = 8;
  std::atomic<int> started{0};
  service_.Route({"usync", "get", "usync"}, [&](testkit::ScriptedSession& s, const Node& n) {
    testkit::Eventually([&] { return started.load() == kCallers; });
    s.Send(testkit::ScriptedService::Result(n, NodeList{service_.Directory().Answer(n.GetChildByTag({"usync"}))}));
  });
  // Sized before the threads start, so each one writes to its own element and needs no lock.
  std::vector<std::vector<std::string>> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    callers.emplace_back([&, i] {
      // Counted before the lookup, because the lookup can't finish until the service has seen all
      // eight callers counted.
      ++started;
      auto got = C().GetUserDevices(ctx_, {PN("444")});
      if (got) results[i] = Texts(*got);
    });
  }
  // The results may be read only after the joins, since the threads write to them.
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r, std::vector<std::string>{"444:2@s.whatsapp.net"});
  // One caller fetches while holding the edit lock. Any other that missed waits for that lock,
  // then finds the entry in its second cache pass and sends nothing.
  EXPECT_EQ(Sent("usync").size(), 1u);
}

// One thread keeps replacing the cached entry while this one keeps fetching and deleting it.
TEST_F(UsersTest, AnEditRacingFetchesLeavesAWholeEntry) {
  service_.Directory().AddDevice(PN("555", 1));
  // Device 9 isn't in the directory, so its presence tells the edited list from a fetched one.
  const usync::deviceCache edited{{PN("555", 1), PN("555", 9)}, "edited"};
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    while (!stop) {
      // Held across both the check and the write, so the entry can't vanish or be replaced between
      // them.
      auto lock = U().devices().Lock();
      // Replaces an existing entry but never creates one, so the delete at the end of each round
      // still makes the next lookup fetch.
      if (U().devices().Get(PN("555"))) {
        U().devices().Put(PN("555"), edited);
      } else {
        U().devices().Delete(PN("555"));
      }
      // Released before yielding, so that the fetching thread gets a chance to take the lock.
      lock.unlock();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto got = C().GetUserDevices(ctx_, {PN("555")});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Either the fetched list or the edited one, never a mix.
    auto texts = Texts(*got);
    EXPECT_TRUE(texts == std::vector<std::string>{"555:1@s.whatsapp.net"} ||
                texts == (std::vector<std::string>{"555:1@s.whatsapp.net", "555:9@s.whatsapp.net"}))
        << texts.size();
    {
      auto lock = U().devices().Lock();
      U().devices().Delete(PN("555"));
    }
  }
  // The editor loops until it sees this flag, so it must be set before the join.
  stop = true;
  editor.join();
  auto entry = U().devices().Get(PN("555"));
  if (entry) {
    EXPECT_EQ(*entry, edited);
  }
}

// The addresses are passed with device 2 first, while the hashed text has device 0 first, so the
// function orders them itself. Six digest bytes give eight base64 characters without padding,
// which follow the "2:" prefix.
TEST(DeviceLists, ParticipantHash) {
  // Computed independently: python3 -c "import hashlib,base64; print(base64.b64encode(hashlib.sha256(
  //   b'1.0:0@s.whatsapp.net1.0:2@s.whatsapp.net').digest()[:6]).decode())"
  EXPECT_EQ(usync::participantListHashV2({PN("1", 2), PN("1", 0)}), "2:E/l6Pwps");
}

}  // namespace
}  // namespace pellix::testing
