/*
 * Checks how the mediator hooks behave in a container's lifecycle when the external mediator fails
 * to stop or to start. Each test scripts one error, appends a store hook ahead of the mediators,
 * then builds and starts the container and compares the captured log. The fixture swaps the
 * process-wide default logger for one writing to its own sink, so hooks and mediators leave one
 * ordered record.
 */
#include "gateway/core/module/pipeline.h"

#include <gtest/gtest.h>

#include "base/log/capture_sink.h"

namespace tolm::gateway::core::module {
namespace {

// Succeeds at every call until a test sets startError or stopError, which Start and Stop then
// return. Publish and both registrations do nothing, so a test sees lifecycle effects only.
class ScriptedExternal final : public mediator::ExternalMediator {
 public:
  base::Status Publish(const base::Context&, const IntegrationEventI&) override { return base::Ok(); }
  base::Status Register(std::shared_ptr<mediator::IntegrationEventHandler>) override { return base::Ok(); }
  void RegisterCallback(mediator::IntegrationEventCallback) override {}
  base::Status Start(const base::Context&) override {
    if (startError) return base::Fail(*startError);
    return base::Ok();
  }
  base::Status Stop(const base::Context&) override {
    if (stopError) return base::Fail(*stopError);
    return base::Ok();
  }
  std::optional<base::Error> startError, stopError;
};

class PipelineHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = base::log::Default();
    base::log::SetDefault(base::log::Logger(logs));
  }
  // Puts the earlier logger back, so later tests in the process do not log into this fixture's
  // sink.
  void TearDown() override { base::log::SetDefault(previous); }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : logs->Records()) out.push_back(r.message);
    return out;
  }

  std::shared_ptr<base::log::CaptureSink> logs = std::make_shared<base::log::CaptureSink>();
  base::log::Logger previous = base::log::Default();
  std::vector<std::string> report;
  // The callback appends to report, which is declared above c and so outlives it.
  Container c{{}, [this](const std::string& line) { report.push_back(line); }};
  std::shared_ptr<ScriptedExternal> external = std::make_shared<ScriptedExternal>();
};

TEST_F(PipelineHooksTest, MediatorsStartInternalFirstAndStopItLast) {
  external->stopError = base::Error::New("stuck");
  // Appended before the mediators, so a stop in reverse order reaches it last, even after the
  // external stop has failed.
  c.Append(Hook{.name = "store", .OnStart = {}, .OnStop = [](const base::Context&) -> base::Status {
                  base::log::Default().Info("store stop");
                  return base::Ok();
                }});
  startMediators({.Lifecycle = c.lifecycle(), .Internal = mediator::NewChannelMediator(), .External = external});
  ASSERT_TRUE(c.Build());
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.Stop());  // a failing external stop does not fail the action
  EXPECT_EQ(messages(), (std::vector<std::string>{"internal mediator started", "external mediator started",
                                                  "failed to stop external mediator", "mediators stopped",
                                                  "store stop"}));
}

TEST_F(PipelineHooksTest, AFailingExternalStartFailsTheStartAndRollsBackWhatStarted) {
  external->startError = base::Error::New("no lane");
  // There is no OnStart to run, yet the hook counts as started: its OnStop is expected in the
  // rollback.
  c.Append(Hook{.name = "store", .OnStart = {}, .OnStop = [](const base::Context&) -> base::Status {
                  base::log::Default().Info("store stop");
                  return base::Ok();
                }});
  startMediators({.Lifecycle = c.lifecycle(), .Internal = mediator::NewChannelMediator(), .External = external});
  ASSERT_TRUE(c.Build());
  auto started = c.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("no lane"), std::string::npos);
  auto failed = logs->WithMessage("failed to start external mediator");
  // Asserted rather than expected, because failed[0] is read next.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::Level::kError);
  EXPECT_EQ(std::get<base::Error>(failed[0].attrs[0].value).Text(), "no lane");
  EXPECT_EQ(messages().back(), "store stop");
  EXPECT_TRUE(logs->WithMessage("external mediator started").empty());
}

}  // namespace
}  // namespace tolm::gateway::core::module
