// Update checks against a loopback HTTPS host, with packages (archives of an application folder) signed by the
// minisign tool.
#include "desktop/src/updater/checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/base64.h"
#include "base/sqlite/test_temp_dir.h"
#include "desktop/src/lib/console_contract.h"
#include "desktop/src/lib/typed_events.h"
#include "testkit/read_file.h"
#include "testkit/desktop/app_package.h"
#include "testkit/desktop/log_capture.h"
#include "testkit/desktop/recording_app.h"
#include "testkit/eventually.h"
#include "testkit/https_host.h"
#include "testkit/subprocess.h"
#include "testkit/test_ca.h"

namespace tolm::desktop::updater {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) { return testkit::ReadFile(p); }

void Write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// ASSERT_EQ leaves only this helper when the command fails; the caller goes on, with the failure
// recorded.
void Run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// A key pair made by the minisign tool, without a password.
struct Signer {
  fs::path pub, sec;
  Signer(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    Run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "'");
  }
  // The setting is the base64 of the whole .pub file, not only of the key line in it.
  std::string PublicKeySetting() const { return base::Base64Encode(Read(pub)); }
  // The base64 of the signature file, as a manifest carries it; `legacy` signs the data itself, not its hash.
  std::string Sign(const fs::path& file, bool legacy = false) const {
    // Signing the same file again writes to the same .minisig path, so the text is read back at
    // once and earlier results stay as they were.
    Run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + sec.string() + "' -m '" + file.string() +
        "' -x '" + file.string() + ".minisig'");
    return base::Base64Encode(Read(file.string() + ".minisig"));
  }
};

class CheckerTest : public ::testing::Test {
 protected:
  // Lays out the installed 0.7.1 and packs a 0.8.0 whose gateway has another text, so that reading
  // the gateway tells which version is in place. The host has no answers yet; a test sets those it
  // needs.
  void SetUp() override {
    MountEvents(*app_, console_bindings());
    testkit::MakeVersionFolder(root_, "0.7.1",
                               {{"tolm_desktop", "old"}, {"tolm-daemon", "old"}, {"tolm-gateway", "old program"}});
    testkit::PointCurrent(root_, "0.7.1");
    const auto next = testkit::MakeVersionFolder(
        dir_.File("release"), "0.8.0",
        {{"tolm_desktop", "new"}, {"tolm-daemon", "new"}, {"tolm-gateway", "new program v0.8.0"}});
    Write(package_, testkit::PackFolder(next));
    config_.updater.endpoints = {host_.Url("/stable/latest.json")};
    config_.beta_endpoint = host_.Url("/beta/latest.json");
    config_.updater.pubkey = signer_.PublicKeySetting();
    config_.updater.current = *config::SemVer::Parse("0.7.1");
    // The version's own folder, not the "current" link. An install goes ahead only while "current"
    // names this folder.
    config_.updater.app_dir = root_ / "app-0.7.1";
    config_.updater.extra_ca_pem = testkit::TestCA().ca_pem;
    // Read anew at each check, so a test can switch the channel after SetUp, and a variable in the
    // real environment has no say. While channel_ is unset, the missing channel file leads to
    // "stable".
    config_.channel_env = [this] { return channel_; };
  }

  // The package address is the same in each manifest made here, so a test changes the download by
  // changing what "/pkg" answers. The signature needs no escaping in the JSON because it is
  // base64.
  std::string Manifest(const std::string& version, const std::string& signature,
                       const std::string& platform = "linux-x86_64") {
    return R"({"version":")" + version + R"(","pub_date":"2026-12-01T10:00:00Z","platforms":{")" + platform +
           R"(":{"url":")" + host_.Url("/pkg") + R"(","signature":")" + signature + R"("}}})";
  }

  // Runs on the test's own thread, so the files, the state and the log can be read as soon as it
  // returns.
  void Check() { run_check(*app_, data_, state_, config_); }
  std::vector<std::string> Lines() { return logs_.Texts("tolm_desktop_lib::updater"); }

  // Declared first because the members below build their paths from it; it is also destroyed last,
  // after the members that were given those paths.
  base::sqlite::testing::TempDir dir_;
  // The installed application; the tests read which gateway its current version holds.
  fs::path data_ = dir_.File("data"), root_ = dir_.File("tolm"), package_ = dir_.File("package");
  // Leads through "current", so the same path reads the old program before the swap and the new
  // one after it.
  fs::path install_ = root_ / "current" / "tolm-gateway";
  Signer signer_{dir_.File(""), "release"};
  testkit::HttpsHost host_;
  std::shared_ptr<testkit::RecordingApp> app_ = std::make_shared<testkit::RecordingApp>();
  // For checks on the test's thread. The tests that start threads make a shared state instead,
  // since the thread bodies take a shared_ptr.
  UpdateState state_;
  CheckerConfig config_;
  std::optional<std::string> channel_;
  testkit::LogCapture logs_;
};

// The install root held by another process that hangs: the check waits for it a bounded time and says for what,
// fails, and the next check, once the holder is gone, installs.
TEST_F(CheckerTest, ARootHeldByAHungProcessFailsTheCheckAfterABoundAndTheNextCheckInstalls) {
  host_.Set("/stable/latest.json", {200, Manifest("0.8.0", signer_.Sign(package_))});
  host_.Set("/pkg", {200, Read(package_)});
  config_.updater.install_lock_wait = std::chrono::milliseconds(300);
  // With --no-fork, flock becomes the shell and the shell's exec becomes sleep, so one process
  // holds the lock throughout: holder.pid() is the number that the log must name, and killing it
  // lets go of the root.
  testkit::Subprocess holder({"/usr/bin/flock", "--no-fork", root_.string(), "sh", "-c", "echo held; exec sleep 600"});
  // The shell prints this only after flock has the lock, so the check below cannot get to the root
  // first.
  ASSERT_EQ(holder.ReadLine(), "held");
  std::atomic<bool> ended{false};
  // On a thread of its own, so that a wait without an end shows up as a failed Eventually and does
  // not hang the test.
  std::thread check([&] {
    Check();
    ended = true;
  });
  const bool bounded = testkit::Eventually([&] { return ended.load(); });
  // Gone either way: a check that waits without a bound goes on once the lock is let go of.
  holder.Kill();
  holder.Wait();
  // Joined before the ASSERT, which may return from the test: destroying a std::thread that is
  // still joinable ends the process.
  check.join();
  ASSERT_TRUE(bounded) << "the check waited for the lock without a bound";
  const std::string root = root_.string(), pid = std::to_string(holder.pid());
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[updater] waiting up to 300ms for the install lock of " + root + ", held by process " + pid),
            lines.end());
  EXPECT_EQ(lines.back(), "[updater] check failed (non-fatal): updater: install: cannot lock " + root +
                              ": still held by process " + pid + " after 300ms");
  EXPECT_EQ(Read(install_), "old program");
  EXPECT_FALSE(state_.pending_version());
  logs_.Clear();
  // Uses the same state as the failed check, so it also shows that the failure gave back the
  // running flag.
  Check();
  EXPECT_EQ(Read(install_), "new program v0.8.0");
  EXPECT_EQ(state_.pending_version(), "0.8.0");
}

TEST_F(CheckerTest, AGoodPackageIsVerifiedInstalledAndAnnouncedOnce) {
  host_.Set("/stable/latest.json", {200, Manifest("0.8.0", signer_.Sign(package_))});
  host_.Set("/pkg", {200, Read(package_)});
  Check();
  EXPECT_EQ(Read(install_), "new program v0.8.0");
  // Adding owner_exec leaves the permissions equal only if the bit was set already, so the
  // unpacked gateway must be executable.
  EXPECT_TRUE(fs::status(install_).permissions() == (fs::status(install_).permissions() | fs::perms::owner_exec));
  EXPECT_EQ(state_.pending_version(), "0.8.0");
  // Compares the whole list, so a second announcement would fail the test as well as a missing
  // one.
  EXPECT_EQ(app_->Payloads("update-ready"), std::vector<std::string>{R"({"version":"0.8.0"})"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[updater] checking for updates on channel 'stable'",
                         "[updater] 0.8.0 available on channel 'stable' (running 0.7.1) — starting download",
                         "[updater] download finished — 0.8.0 installed, waiting for the operator to restart"}));
  EXPECT_FALSE(state_.running());
}

TEST_F(CheckerTest, AnEmitThatFailsIsLoggedAndTheUpdateStaysPending) {
  host_.Set("/stable/latest.json", {200, Manifest("0.8.0", signer_.Sign(package_))});
  host_.Set("/pkg", {200, Read(package_)});
  // The install is done by the time the event is sent, so the refusal costs the announcement and
  // nothing else.
  app_->RefuseEmits(true);
  Check();
  EXPECT_EQ(state_.pending_version(), "0.8.0");
  EXPECT_TRUE(logs_.Has("tolm_desktop_lib::updater", spdlog::level::err,
                        "[updater] failed to emit update-ready event (non-fatal): event emit refused"));
}

// The other tests sign in the tool's hashed form; this one covers the legacy form.
TEST_F(CheckerTest, ASignatureOfTheDataItselfIsAcceptedToo) {
  host_.Set("/stable/latest.json", {200, Manifest("0.8.0", signer_.Sign(package_, /*legacy=*/true))});
  host_.Set("/pkg", {200, Read(package_)});
  Check();
  EXPECT_EQ(Read(install_), "new program v0.8.0");
}

TEST_F(CheckerTest, PeriodicChecksRunUntilAnUpdateIsPending) {
  config_.first_delay = std::chrono::milliseconds(10);
  config_.period = std::chrono::milliseconds(20);
  // 204 stands for no update, which leaves nothing pending and keeps the loop going.
  host_.Set("/stable/latest.json", {204, ""});
  host_.Set("/pkg", {200, Read(package_)});
  auto state = std::make_shared<UpdateState>();
  // Copies config_ with the short delays already set; a later change to config_ would not reach
  // the thread.
  std::jthread periodic(periodic_update_checks, app_, data_, state, std::make_shared<const CheckerConfig>(config_));
  // Three requests show that the loop repeats after checks that find nothing: the first comes
  // after 10 ms, the next ones with 20 ms pauses between checks.
  ASSERT_TRUE(testkit::Eventually([&] { return host_.Requests().size() >= 3; }));
  // The answer changes under the running loop, and a following round picks it up.
  host_.Set("/stable/latest.json", {200, Manifest("0.8.0", signer_.Sign(package_))});
  ASSERT_TRUE(testkit::Eventually([&] { return state->pending_version() == std::optional<std::string>("0.8.0"); }));
  periodic.join();  // the thread ends by itself once an update waits for the restart
  EXPECT_EQ(Lines().back(), "[updater] update installed and pending restart — stopping periodic checks");
  EXPECT_EQ(app_->Payloads("update-ready").size(), 1u);
}

TEST_F(CheckerTest, OutcomesThatInstallNothing) {
  Signer other(dir_.File(""), "stranger");
  // Signed once, before the stranger's key signs the same file for its own row; both signatures
  // are kept as text.
  const std::string good = signer_.Sign(package_);
  struct Case {
    std::string name;
    testkit::HttpsHost::Answer manifest;
    std::string package;
    std::string last_line;
  };
  const std::string pkg = Read(package_);
  // A package that the release key signed for an earlier version, offered again as a newer one.
  const auto earlier = testkit::MakeVersionFolder(dir_.File("earlier"), "0.7.0",
                                                  {{"tolm_desktop", "older"}, {"tolm-daemon", "older"},
                                                   {"tolm-gateway", "older program"}});
  const fs::path replayed = dir_.File("replayed");
  // This package will carry a good signature under a manifest that offers 0.8.0. Only the version
  // record inside it, 0.7.0, gives it away, so the refusal comes from the install step and not
  // from the signature check.
  Write(replayed, testkit::PackFolder(earlier));
  // The tampered row adds one byte behind the signed package; the wrong key row leaves the package
  // as it is but signs it with a key other than the configured one. The rows for no content and
  // for the same version are no failures and must end with the "no update" line.
  std::vector<Case> cases = {
      {"replayed earlier package", {200, Manifest("0.8.0", signer_.Sign(replayed))}, Read(replayed),
       "[updater] check failed (non-fatal): updater: install: the package holds version \"0.7.0\", not the "
       "\"0.8.0\" that the manifest offers"},
      {"tampered", {200, Manifest("0.8.0", good)}, pkg + "!",
       "[updater] check failed (non-fatal): minisign: signature verification failed"},
      {"wrong key", {200, Manifest("0.8.0", other.Sign(package_))}, pkg,
       "[updater] check failed (non-fatal): minisign: the signature was made with another key"},
      {"no content", {204, ""}, pkg, "[updater] no update available on channel 'stable'"},
      {"same version", {200, Manifest("0.7.1", good)}, pkg, "[updater] no update available on channel 'stable'"},
      {"no platform entry", {200, Manifest("0.8.0", good, "windows-x86_64")}, pkg,
       "[updater] check failed (non-fatal): updater: manifest: no entry for platform \"linux-x86_64\""},
      {"server error", {500, "oops"}, pkg,
       "[updater] check failed (non-fatal): updater: " + host_.Url("/stable/latest.json") + " answered status 500"},
  };
  // The rows share one installation and one state, so a row that installed something or kept the
  // running flag would also disturb the rows after it.
  for (const Case& c : cases) {
    host_.Set("/stable/latest.json", c.manifest);
    host_.Set("/pkg", {200, c.package});
    logs_.Clear();
    Check();
    EXPECT_EQ(Read(install_), "old program") << c.name;
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "app-0.7.1") << c.name;
    // The link alone would not show a version folder that was put in place and then left behind.
    EXPECT_FALSE(fs::exists(root_ / "app-0.8.0")) << c.name;
    EXPECT_EQ(state_.pending_version(), std::nullopt) << c.name;
    EXPECT_TRUE(app_->Payloads("update-ready").empty()) << c.name;
    // Asserted before back(), which is undefined on an empty vector.
    ASSERT_FALSE(Lines().empty()) << c.name;
    EXPECT_EQ(Lines().back(), c.last_line) << c.name;
  }
}

TEST_F(CheckerTest, PlainHttpIsRefusedBeforeAnyRequest) {
  // The test serves nothing at this address, so the exact message below is what tells a refused
  // scheme from a failed connection.
  config_.updater.endpoints = {"http://localhost:1/stable/latest.json"};
  Check();
  EXPECT_EQ(Lines().back(),
            "[updater] check failed (non-fatal): updater: the update endpoint must use https: "
            "\"http://localhost:1/stable/latest.json\"");
  EXPECT_TRUE(host_.Requests().empty());
}

TEST_F(CheckerTest, ThePackageMustComeOverHttpsToo) {
  // Written out by hand because Manifest() puts the https host's address in. The signature is a
  // good one, which leaves the plain http address as the reason for the refusal.
  const std::string manifest = R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"http://localhost:1/pkg",)"
                               R"("signature":")" + signer_.Sign(package_) + R"("}}})";
  host_.Set("/stable/latest.json", {200, manifest});
  Check();
  EXPECT_EQ(Read(install_), "old program");
  EXPECT_TRUE(Lines().back().starts_with("[updater] check failed (non-fatal): updater: refusing a non-https URL"))
      << Lines().back();
}

TEST_F(CheckerTest, TheBetaChannelReadsTheBetaManifest) {
  host_.Set("/beta/latest.json", {204, ""});
  // The first value is trimmed to "beta" and reads the beta manifest. The second differs in case,
  // so it is a channel without a manifest of its own and reads the stable one.
  for (const char* env : {"  beta  ", "Beta"}) {
    channel_ = env;
    logs_.Clear();
    Check();
  }
  // Only the paths asked for matter, in order; no answer is set for the stable one.
  EXPECT_EQ(host_.Requests(), (std::vector<std::string>{"/beta/latest.json", "/stable/latest.json"}));
  // The log was cleared before the second check, so its first line shows the channel name with its
  // case kept.
  EXPECT_EQ(Lines().front(), "[updater] checking for updates on channel 'Beta'");
}

TEST_F(CheckerTest, OneCheckAtATime) {
  // Takes the running flag as a check on another thread would, and holds it while Check() runs.
  ASSERT_TRUE(state_.try_begin());
  Check();
  EXPECT_EQ(Lines(), std::vector<std::string>{"[updater] a check is already running — skipping (periodic/focus overlap)"});
  // A skipped check must not mark the time, or it would hold off the next focus check without
  // having looked for anything.
  EXPECT_EQ(state_.last_check(), std::nullopt);
  EXPECT_TRUE(host_.Requests().empty());
}

TEST_F(CheckerTest, FocusChecksKeepThreeHundredWholeSecondsApart) {
  // Time moves only through Advance, so the spacing is tested without waiting. The clock must be
  // set before config_ is copied below.
  auto clock = std::make_shared<base::TestClock>(base::Time::Unix(1765000000, 0));
  config_.clock = clock;
  host_.Set("/stable/latest.json", {204, ""});
  auto state = std::make_shared<UpdateState>();
  auto config = std::make_shared<const CheckerConfig>(config_);
  auto focus = [&] { return check_on_focus(app_, data_, state, config); };
  auto checks = [&] { return host_.Requests().size(); };

  ASSERT_TRUE(focus());  // no check has run yet
  // Waits for the end of the check and not just for its request: a focus check started while the
  // flag is still set would be skipped, and its request would never come.
  ASSERT_TRUE(testkit::Eventually([&] { return checks() == 1 && !state->running(); }));
  clock->Advance(base::Duration(299'900'000'000));
  EXPECT_FALSE(focus());  // 299.9 s: 299 whole seconds
  clock->Advance(base::Duration(100'000'000));
  // The refused call at 299.9 s did not move the last check time, so another 0.1 s is enough.
  ASSERT_TRUE(focus());  // 300 s after the last check began
  ASSERT_TRUE(testkit::Eventually([&] { return checks() == 2 && !state->running(); }));
  // An hour puts the spacing out of the way, so only the pending version can refuse the next call.
  clock->Advance(base::Duration(3600'000'000'000));
  state->set_pending("0.8.0");
  EXPECT_FALSE(focus());  // an installed update waits for the restart
  EXPECT_EQ(checks(), 2u);
}

}  // namespace
}  // namespace tolm::desktop::updater
