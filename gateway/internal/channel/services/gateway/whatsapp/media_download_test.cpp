/*
 * Runs downloadMediaFromURL against a scripted local HTTP host and checks the returned bytes or
 * the error text. Each test builds a table of paths and answers, hands it to Host, and downloads
 * from the host's base URL. The error prefixes matter as much as the failures, since they tell a
 * bad URL, a missing answer and a broken body apart.
 */
#include "gateway/internal/channel/services/gateway/whatsapp/media_download.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "testkit/desktop/scripted_http.h"

namespace tolm::gateway::channel::whatsapp {
namespace {

using Answer = testkit::ScriptedHttp::Answer;

// A host that answers each path from a table; anything else is 404.
testkit::ScriptedHttp Host(std::map<std::string, Answer> paths) {
  // The path is the text between the first two spaces of the request. For "GET /image HTTP/1.1"
  // the first space is at 3, so start is 4, the next space is at 10, and the 6 characters between
  // are "/image".
  return testkit::ScriptedHttp([paths = std::move(paths)](const std::string& request) {
    const size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    auto it = paths.find(path);
    return it == paths.end() ? Answer{.status = 404} : it->second;
  });
}

TEST(MediaDownload, FetchesFollowsRedirectsAndReportsStatus) {
  auto host = Host({{"/image", Answer{.body = "PNGBYTES"}},
                    {"/moved", Answer{.status = 302, .location = "/image"}},
                    {"/partial", Answer{.body = "abc", .cut_body = true}}});
  const MediaDownloadLimits limits{.max_bytes = 1024};
  auto got = downloadMediaFromURL(base::Context::Background(), host.base_url() + "/image", limits);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "PNGBYTES");
  got = downloadMediaFromURL(base::Context::Background(), host.base_url() + "/moved", limits);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "PNGBYTES");
  got = downloadMediaFromURL(base::Context::Background(), host.base_url() + "/missing", limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "media download returned status 404");
  // The 200 status arrives before the body breaks off, so the error must speak of reading the
  // body, not of a failed download.
  got = downloadMediaFromURL(base::Context::Background(), host.base_url() + "/partial", limits);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to read media body: ")) << got.error().Text();
}

TEST(MediaDownload, OnlyHttpAndHttpsAlsoAfterARedirect) {
  auto host = Host({{"/to-file", Answer{.status = 302, .location = "file:///etc/passwd"}},
                    {"/loop", Answer{.status = 302, .location = "/loop"}}});
  const MediaDownloadLimits limits{.max_bytes = 1024};
  auto got = downloadMediaFromURL(base::Context::Background(), "file:///etc/passwd", limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to create request: unsupported URL scheme \"file\"");
  // The first URL is plain http and passes the scheme check; the refusal comes from curl's
  // redirect protocol list. The status is already 302 by then, yet the text must still be that of
  // a failed download.
  got = downloadMediaFromURL(base::Context::Background(), host.base_url() + "/to-file", limits);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to download media: ")) << got.error().Text();
  got = downloadMediaFromURL(base::Context::Background(), host.base_url() + "/loop", limits);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to download media: ")) << got.error().Text();
  // The blank in the host name makes URL parsing fail, so no request is sent.
  got = downloadMediaFromURL(base::Context::Background(), "http://exa mple.com/x", limits);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to create request: ")) << got.error().Text();
}

TEST(MediaDownload, BodiesOverTheLimitAreRefused) {
  const std::string big(2048, 'x');
  auto host = Host({{"/announced", Answer{.body = big}}, {"/streamed", Answer{.body = big, .no_length = true}}});
  const MediaDownloadLimits limits{.max_bytes = 1024};
  // The first answer states its length, so curl can refuse it up front; the second states none, so
  // only the running count in OnBody can stop it.
  for (const char* path : {"/announced", "/streamed"}) {
    auto got = downloadMediaFromURL(base::Context::Background(), host.base_url() + path, limits);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Text(), "media download exceeds 1024 bytes") << path;
  }
  // Four base64 characters carry three bytes, so 2000 of them decode to 1500 bytes, over the limit
  // of 1024.
  auto data = downloadMediaFromURL(base::Context::Background(), "data:;base64," + std::string(2000, 'A'), limits);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Text(), "data URL payload exceeds 1024 bytes");
  data = downloadMediaFromURL(base::Context::Background(), "data:text/plain,a+b%21", limits);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "a b!");
}

TEST(MediaDownload, TheCallersContextEndsAHangingTransfer) {
  auto host = Host({{"/hang", Answer{.hang = true}}});
  auto [ctx, cancel_ctx] = base::Context::Background().WithCancel();
  // Waits until the host has seen the request, so the cancel hits a transfer under way and not one
  // that has yet to start.
  std::thread cancel([&, cancel_ctx = cancel_ctx] {
    while (host.Requests().empty()) std::this_thread::yield();
    cancel_ctx();
  });
  auto got = downloadMediaFromURL(ctx, host.base_url() + "/hang", MediaDownloadLimits{.max_bytes = 1024});
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  cancel.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to download media: ")) << got.error().Text();
}

}  // namespace
}  // namespace tolm::gateway::channel::whatsapp
