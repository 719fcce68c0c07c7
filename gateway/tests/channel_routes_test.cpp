// The 37 channel and messaging routes on a live server over a real database, with scripted gateway instances.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gateway/internal/channel/controllers/all_controllers.h"
#include "gateway/internal/channel/errors/codes.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"
#include "gateway/tests/frame_fixture.h"

namespace tolm::gateway::testing {
namespace {

using channel::usecases::testing::UseCaseFixture;

// Joins a live HTTP server with the use-case fixture: the routes served by FrameTest work on the
// same repository, pool, events and unit of work that a test can reach directly. A test therefore
// seeds or scripts state through the fixture, sends a request with Do, and then checks both the
// answer and what the scripted instance recorded.
class ChannelRoutesTest : public FrameTest, protected UseCaseFixture {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // SetUp runs again for each test in the process, so both registrations have to bear being
    // repeated. They come before Serve, so no request can be answered ahead of them.
    channel::errors::RegisterChannelErrorCodes();
    channel::errors::RegisterMessagingErrorCodes();
    // The channel is stored as CONNECTED and also put in the pool with that status; the idle
    // channel at the end of the refusal test shows what a channel that is only stored, as
    // DISCONNECTED, gets.
    ch = Stored("sales", kOwner, "CONNECTED", "5511999990000@s.whatsapp.net");
    live = Pooled(ch, "CONNECTED");
    id = ch.ID.String();
    // Serve comes last, so the first request already finds the channel stored and pooled and its
    // id known.
    Serve(channel::controllers::AllControllers({.repo = repo, .pool = pool, .events = events, .uow = uow}));
  }

  // Owns the stored channel and is also the value sent as X-Owner-Id, so a request that carries
  // the header matches the channel's owner.
  static constexpr char kOwner[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  channel::entities::Channel ch;
  // Shared with the pool, so a test can set an error on it before a request and read what it sent
  // afterwards, even once the channel has been deleted through the API.
  std::shared_ptr<channel::usecases::testing::ScriptedChannel> live;
  std::string id;
};

struct Case {
  std::string method, path;  // "{id}" and "{cid}" stand for the connected channel's id
  std::string body;
  bool owner;  // send X-Owner-Id
  int status;
  std::string bodyHas;  // a piece the answer's body must hold; "" for an empty body
};

// Replaces each occurrence of either placeholder and leaves other braces alone, so JSON bodies can
// pass through it: {"id":"{id}"} changes only in its inner {id}. Each search starts again from the
// beginning, so the loop ends only because the id put in does not itself hold a placeholder.
std::string fill(std::string s, const std::string& id) {
  for (const std::string key : {"{id}", "{cid}"}) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), id);
  }
  return s;
}

// The cases share one server and one channel and run in the order listed, so an earlier case sets
// the scene for a later one. The list expects a total of 2 because the create before it added
// "support" to the stored "sales". Restart, logout and delete stand at the end because the sends
// before them need the channel connected.
TEST_F(ChannelRoutesTest, EveryRouteAnswersWithItsStatusAndBody) {
  // The two fields that most bodies share, without the outer braces: "{" + c + "}" is a whole
  // body, and any further fields follow with a leading comma.
  const std::string c = R"("channelId":"{cid}","remoteId":"5511@s.whatsapp.net")";
  const std::vector<Case> cases = {
      {"POST", "/api/channel/channels/whatsapp", R"({"name":"support","platform":"INTERNAL"})", true, 201,
       R"("name":"support","platform":"WHATSAPP","status":"CREATED","createdAt":")"},
      {"GET", "/api/channel/channels?limit=0", "", true, 200, R"("total":2})"},
      {"GET", "/api/channel/channels/{id}", "", false, 200, R"("ownerRemoteId":"5511999990000@s.whatsapp.net")"},
      {"POST", "/api/channel/channels/{id}/connect", "", false, 200, R"({"id":"{id}","state":"CONNECTED"})"},
      {"PUT", "/api/channel/channels/{id}/presence", R"({"presence":"AVAILABLE"})", false, 204, ""},
      {"GET", "/api/channel/channels/resolve?platform=WHATSAPP", "", true, 200, R"("created":false})"},
      {"POST", "/api/messaging/messages/text", "{" + c + R"(,"text":"hi"})", false, 201,
       R"({"messageId":"MSG-1","timestamp":1700000000})"},
      {"POST", "/api/messaging/messages/media", "{" + c + R"(,"mediaType":"IMAGE","mediaUrl":"https://m.test/a"})",
       false, 201, R"("messageId":"MSG-1")"},
      {"POST", "/api/messaging/messages/check-number", R"({"channelId":"{cid}","identifiers":["5511"]})", false, 200,
       R"({"results":[{"identifier":"5511","isOnPlatform":true,"platformId":"5511@s.whatsapp.net"}]})"},
      {"POST", "/api/messaging/messages/image", "{" + c + R"(,"mediaPath":"a.jpg"})", false, 201, R"("messageId")"},
      {"POST", "/api/messaging/messages/video", "{" + c + R"(,"mediaUrl":"https://m.test/v"})", false, 201,
       R"("messageId")"},
      {"POST", "/api/messaging/messages/file", "{" + c + R"(,"mediaUrl":"https://m.test/f","fileName":"f.pdf"})",
       false, 201, R"("messageId")"},
      {"POST", "/api/messaging/messages/audio", "{" + c + R"(,"audioUrl":"https://m.test/a"})", false, 201,
       R"("messageId")"},
      {"POST", "/api/messaging/messages/sticker", "{" + c + R"(,"stickerUrl":"https://m.test/s"})", false, 201,
       R"("messageId")"},
      {"POST", "/api/messaging/messages/link", "{" + c + R"(,"url":"https://x.test"})", false, 201, R"("messageId")"},
      {"POST", "/api/messaging/messages/location", "{" + c + R"(,"latitude":0,"longitude":0})", false, 201,
       R"("messageId")"},
      {"POST", "/api/messaging/messages/contact",
       "{" + c + R"(,"contacts":[{"fullName":"Mira","phoneNumber":"5511"}]})", false, 201, R"("messageId")"},
      {"POST", "/api/messaging/messages/reaction", "{" + c + R"(,"messageId":"M1","reaction":"x"})", false, 200,
       R"({"success":true})"},
      {"POST", "/api/messaging/messages/poll",
       "{" + c + R"(,"pollName":"p","options":[{"optionName":"a"},{"optionName":"b"}]})", false, 201,
       R"("messageId")"},
      {"POST", "/api/messaging/messages/list",
       "{" + c + R"(,"title":"t","description":"d","buttonText":"b","sections":[{"title":"s","rows":[]}]})", false,
       201, R"("messageId")"},
      {"POST", "/api/messaging/messages/button",
       "{" + c + R"(,"title":"t","description":"d","buttons":[{"buttonId":"1","displayText":"One"}]})", false, 201,
       R"("messageId")"},
      {"POST", "/api/messaging/messages/status", R"({"channelId":"{cid}","statusType":"TEXT","content":"hello"})",
       false, 201, R"("messageId")"},
      {"PUT", "/api/messaging/messages/edit", "{" + c + R"(,"messageId":"M1","text":"new"})", false, 200,
       R"({"success":true})"},
      {"POST", "/api/messaging/messages/forward", "{" + c + R"(,"sourceRemoteId":"x@g.us","messageId":"M1"})", false,
       201, R"("messageId")"},
      {"POST", "/api/messaging/messages/presence", "{" + c + R"(,"presence":"composing"})", false, 200,
       R"({"success":true})"},
      {"DELETE", "/api/messaging/messages/delete", "{" + c + R"(,"messageId":"M1"})", false, 200,
       R"({"success":true})"},
      {"POST", "/api/channel/remotes/pin", "{" + c + "}", true, 204, ""},
      {"POST", "/api/channel/remotes/unpin", "{" + c + "}", true, 204, ""},
      {"POST", "/api/channel/remotes/archive", "{" + c + "}", true, 204, ""},
      {"POST", "/api/channel/remotes/unarchive", "{" + c + "}", true, 204, ""},
      {"POST", "/api/channel/remotes/mute", "{" + c + R"(,"muteExpiration":-1})", true, 204, ""},
      {"POST", "/api/channel/remotes/unmute", "{" + c + "}", true, 204, ""},
      {"POST", "/api/channel/remotes/mark-as-unread", "{" + c + "}", true, 204, ""},
      {"POST", "/api/channel/remotes/mark-as-seen", "{" + c + "}", true, 204, ""},
      {"POST", "/api/channel/channels/{id}/restart", "", false, 200, R"({"id":"{id}","state":"CONNECTING"})"},
      {"DELETE", "/api/channel/channels/{id}/logout", "", false, 200, R"({"id":"{id}","state":"DISCONNECTED"})"},
      {"DELETE", "/api/channel/channels/{id}", "", false, 200, R"({"id":"{id}"})"},
  };
  // Guards the table itself: a row dropped or added by mistake stops the test here, before any
  // request is sent.
  ASSERT_EQ(cases.size(), 37u);
  for (const auto& k : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (k.owner) headers.emplace_back("X-Owner-Id", kOwner);
    if (!k.body.empty()) headers.emplace_back("Content-Type", "application/json");
    // Set just before the restart request and never reset, so the hook also stays in place for the
    // logout and delete that follow.
    if (k.path.ends_with("/restart")) factory->prepare = [](auto& c) { c.SetStatus("CONNECTED"); };
    auto r = Do(k.method, fill(k.path, id), headers, fill(k.body, id));
    // Placed after the request so that a failure below shows the answer's body; the path appears
    // with its placeholder unfilled.
    SCOPED_TRACE(k.method + " " + k.path + " -> " + r.body);
    EXPECT_EQ(r.status, k.status);
    // Holds for the 204 answers too, which have no body. A missing header becomes "" and fails the
    // comparison.
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    // Needs its own branch, since searching for an empty string succeeds in any body and would let
    // an unexpected one pass.
    if (k.bodyHas.empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_NE(r.body.find(fill(k.bodyHas, id)), std::string::npos);
      EXPECT_TRUE(r.body.ends_with("}\n"));
    }
  }
  // Check-number, edit, delete, presence and the chat operations must not add to this count.
  EXPECT_EQ(live->Sent().size(), 16u);  // fourteen sends, the forward and the reaction
}

// A use case that fails with a cancellation that is not the request's own (the request is live, the server is not
// stopping) is a fault of the server's: 500, never the 503 of a request that ended.
TEST_F(ChannelRoutesTest, AnotherContextsCancellationIsAServerFault) {
  // The cancellation sits inside a wrapped error, as a failing use case would hand it on. Without
  // it this same presence request answers 204, as in the route table.
  live->portError = base::Error::Wrap("set presence", base::kCanceled);
  auto r = Do("PUT", "/api/channel/channels/" + id + "/presence", {{"Content-Type", "application/json"}},
              R"({"presence":"AVAILABLE"})");
  EXPECT_EQ(r.status, 500);
  // The whole body is compared, so neither "set presence" nor the cancellation may reach the
  // client; the fault has to show in the log instead, exactly once.
  EXPECT_EQ(r.body, "{\"code\":\"INTERNAL_ERROR\",\"message\":\"an unexpected error occurred\"}\n");
  EXPECT_EQ(logs_->WithMessage("unhandled error in HTTP mapper").size(), 1u);
}

// Details name the record's field, not the JSON key: a bad "audioUrl" is reported as "AudioURL".
// Each case gives the field and the rule it breaks; an empty field marks a refusal where only
// status and code are checked.
TEST_F(ChannelRoutesTest, RefusalsNameTheRecordField) {
  struct Refusal {
    std::string method, path, body;
    bool owner;
    int status;
    std::string code, field, tag;
  };
  // A well-formed id that belongs to nothing: it passes the uuid rule, so the lookup itself has to
  // answer 404. Further down it also serves as a foreign owner.
  const std::string nobody = base::Uuid::NewV4().String();
  // Several cases sit right beside an accepted one: a list section without rows is refused while
  // the route table's empty rows array passes, and a poll with one option fails where two pass.
  // DELETE on "resolve" is taken as a channel id and fails the uuid rule, although GET has a route
  // of that name.
  const std::vector<Refusal> cases = {
      {"POST", "/api/channel/remotes/pin", R"({"channelId":"{cid}","remoteId":"r"})", false, 400, "VALIDATION_FAILED",
       "OwnerID", "required"},
      {"GET", "/api/channel/channels?limit=101", "", true, 400, "VALIDATION_FAILED", "Limit", "max"},
      {"GET", "/api/channel/channels?offset=-1", "", true, 400, "VALIDATION_FAILED", "Offset", "min"},
      {"GET", "/api/channel/channels/not-a-uuid", "", false, 400, "VALIDATION_FAILED", "ID", "uuid"},
      {"DELETE", "/api/channel/channels/resolve", "", false, 400, "VALIDATION_FAILED", "ID", "uuid"},
      {"POST", "/api/messaging/messages/poll",
       R"({"channelId":"{cid}","remoteId":"r","pollName":"p","options":[{"optionName":"a"}]})", false, 400,
       "VALIDATION_FAILED", "Options", "min"},
      {"POST", "/api/messaging/messages/audio",
       R"({"channelId":"{cid}","remoteId":"r","audioUrl":"https://a.test","mediaPath":"a.ogg"})", false, 400,
       "VALIDATION_FAILED", "AudioURL", "excluded_with"},
      {"POST", "/api/messaging/messages/list",
       R"({"channelId":"{cid}","remoteId":"r","title":"t","description":"d","buttonText":"b","sections":[{"title":"s"}]})",
       false, 400, "VALIDATION_FAILED", "Rows", "required"},
      {"POST", "/api/messaging/messages/presence", R"({"channelId":"{cid}","remoteId":"r","presence":"typing"})",
       false, 400, "VALIDATION_FAILED", "Presence", "oneof"},
      {"POST", "/api/messaging/messages/text", "", false, 400, "BAD_REQUEST", "", ""},
      {"GET", "/api/channel/channels/" + nobody, "", false, 404, "INTEGRATION_NOT_FOUND", "", ""},
  };
  for (const auto& k : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (k.owner) headers.emplace_back("X-Owner-Id", kOwner);
    auto r = Do(k.method, fill(k.path, id), headers, fill(k.body, id));
    SCOPED_TRACE(k.method + " " + k.path + " -> " + r.body);
    EXPECT_EQ(r.status, k.status);
    auto json = boost::json::parse(r.body).as_object();
    EXPECT_EQ(json.at("code").as_string(), k.code);
    if (k.field.empty()) continue;
    EXPECT_EQ(json.at("message").as_string(), "validation failed");
    // The details may list other violations in any order, so one entry has to match both field and
    // tag; a field from one entry and a tag from another do not count.
    bool found = false;
    for (const auto& d : json.at("details").as_array()) {
      const auto& o = d.as_object();
      if (o.at("field").as_string() == k.field && o.at("tag").as_string() == k.tag) {
        found = true;
        EXPECT_NE(std::string(o.at("message").as_string()).find("Request."), std::string::npos);
      }
    }
    EXPECT_TRUE(found);
  }

  // Another owner's header hides a channel on every one-channel route; no header keeps working.
  auto foreign = Do("POST", "/api/messaging/messages/text", {{"X-Owner-Id", nobody}},
                    fill(R"({"channelId":"{cid}","remoteId":"r","text":"x"})", id));
  // The channel exists and is connected, so only the owner header can cause this. The answer is
  // 404, the same status as for an id that does not exist.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_NE(foreign.body.find(R"("message":"channel not found")"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/channel/channels/" + id, {{"X-Owner-Id", nobody}}).status, 404);
  EXPECT_EQ(Do("GET", "/api/channel/channels/" + id, {{"X-Owner-Id", kOwner}}).status, 200);

  // A stored channel that is not connected: the messaging check answers 400.
  auto idle = Stored("idle", kOwner, "DISCONNECTED");
  // Sent without an owner header, so the refusal comes from the channel's state and not from its
  // ownership. The channel was stored while the server was already running.
  auto r = Do("POST", "/api/messaging/messages/text", {},
              R"({"channelId":")" + idle.ID.String() + R"(","remoteId":"r","text":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":"INTEGRATION_NOT_CONNECTED","message":"channel is not connected"})" "\n");
}

}  // namespace
}  // namespace tolm::gateway::testing
