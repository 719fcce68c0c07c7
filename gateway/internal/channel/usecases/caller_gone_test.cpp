// A caller that goes away once the platform has done what it asked: what the platform did is still recorded.
#include <gtest/gtest.h>

#include <functional>

#include "gateway/internal/channel/usecases/channel_lifecycle.h"
#include "gateway/internal/channel/usecases/chat_operations.h"
#include "gateway/internal/channel/usecases/message_actions.h"
#include "gateway/internal/channel/usecases/testing/fixture.h"

namespace tolm::gateway::channel::usecases {
namespace {

// Each case uses the fixture's repository, pool, events and unit of work, so the checks can read
// what a handler stored and published.
class CallerGoneTest : public ::testing::Test, public testing::UseCaseFixture {};

// Runs any handler built from these four dependencies whose input has a channel, a remote and an
// owner id, and drops the result's value, so that different operations fit the one signature of
// the table.
template <class Handler, class Input>
base::Status chatOperation(CallerGoneTest& f, const base::Context& caller, const entities::Channel& ch) {
  Input in;
  in.ChannelID = ch.ID.String();
  in.RemoteID = "5511@s.whatsapp.net";
  in.OwnerID = ch.OwnerID;
  auto r = Handler(f.repo, f.pool, f.events, f.uow).Execute(caller, in);
  return r ? base::Ok() : base::Fail(r.error());
}

TEST_F(CallerGoneTest, ThePlatformsChangeIsRecordedAfterTheCallerLeft) {
  struct Case {
    std::string name;
    std::string stored;  // status of the channel, or "deleted"
    bool fresh;          // the call that matters is made on a new instance (a restart drops the pooled one first)
    std::vector<std::string> events;
    std::function<base::Status(CallerGoneTest&, const base::Context&, const entities::Channel&)> run;
  };
  const std::vector<Case> cases{
      {"pin", "CONNECTED", false, {"channel.remote_pinned"}, chatOperation<PinRemoteHandler, PinRemoteInput>},
      {"mark as seen", "CONNECTED", false, {"channel.remote_chat_seen"},
       chatOperation<MarkRemoteAsSeenHandler, MarkRemoteAsSeenInput>},
      {"delete message", "CONNECTED", false, {"channel.message_deleted"},
       [](CallerGoneTest& f, const base::Context& caller, const entities::Channel& ch) -> base::Status {
         auto r = DeleteMessageHandler(f.repo, f.pool, f.events, f.uow)
                      .Execute(caller, {.ChannelID = ch.ID.String(), .RemoteID = "5511", .MessageID = "3EB0AA",
                                        .CallerOwnerID = ""});
         return r ? base::Ok() : base::Fail(r.error());
       }},
      {"restart", "CONNECTING", true, {"channel.channel_connecting"},
       [](CallerGoneTest& f, const base::Context& caller, const entities::Channel& ch) -> base::Status {
         // Filled in by assignment, because ID belongs to a base struct and a designated
         // initialiser cannot name it.
         RestartChannelInput in;
         in.ID = ch.ID.String();
         auto r = RestartChannelHandler(f.repo, f.pool, f.uow).Execute(caller, in);
         return r ? base::Ok() : base::Fail(r.error());
       }},
      {"delete channel", "deleted", false, {"channel.channel_deleted"},
       [](CallerGoneTest& f, const base::Context& caller, const entities::Channel& ch) -> base::Status {
         DeleteChannelInput in;
         in.ID = ch.ID.String();
         auto r = DeleteChannelHandler(f.repo, f.pool, f.uow).Execute(caller, in);
         return r ? base::Ok() : base::Fail(r.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name keeps the channel names apart, since all cases share one repository.
    auto ch = Stored("sales-" + c.name, "owner-a", "CONNECTED");
    auto live = Pooled(ch, "CONNECTED");
    auto [caller, leave] = ctx.WithCancel();
    if (c.fresh) {
      // Restart takes the pooled instance out before it connects, so a hook on `live` would not
      // fire during the new instance's Connect; the factory puts it on the instance it makes.
      factory->prepare = [leave = leave](testing::ScriptedChannel& made) { made.afterPlatformCall = leave; };
    } else {
      live->afterPlatformCall = leave;
    }
    // Events of earlier cases are still in the list, so only the tail from this index belongs to
    // this case.
    const size_t before = EventNames().size();

    EXPECT_TRUE(c.run(*this, caller, ch).has_value());
    // Proves that the hook did fire: without it a case could pass with a caller that never left.
    EXPECT_TRUE(caller.Done());
    auto names = EventNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(before), names.end()), c.events);
    // A deleted channel has no row, which the fixture reports as an empty status.
    EXPECT_EQ(StoredStatus(ch.ID.String()), c.stored == "deleted" ? "" : c.stored);
    // The factory outlives the case, and a hook left on it would carry this caller's cancel to
    // instances made later.
    live->afterPlatformCall = nullptr;
    factory->prepare = nullptr;
  }
}

}  // namespace
}  // namespace tolm::gateway::channel::usecases
