// The loopback HTTPS host through a real HTTP client: uploads and downloads by path, set answers, and a TLS
// certificate that only the test CA's trust anchor accepts.
#include "testkit/https_host.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testkit/test_ca.h"

namespace testkit {
namespace {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A GET, or a POST of `post` when it is set, trusting only `anchor` (the system's store when it is empty).
Reply Fetch(const std::string& url, const std::string& anchor, const std::string* post = nullptr) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  Reply r;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_blob blob{const_cast<char*>(anchor.data()), anchor.size(), CURL_BLOB_COPY};
  if (!anchor.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_slist* headers = nullptr;
  if (post != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  return r;
}

TEST(HttpsHost, UploadedBodiesAreServedBackByPath) {
  HttpsHost host;
  const std::string& anchor = TestCA().ca_pem;
  std::string blob("\x00\x01\x02 media \xff", 11);
  blob += std::string(100000, 'x');  // larger than one TLS record
  host.Set("/mms/image/abc", {200, R"({"url":"u","direct_path":"/v/t62/abc"})"});

  auto up = Fetch(host.Url("/mms/image/abc?auth=token&token=t"), anchor, &blob);
  ASSERT_EQ(up.code, CURLE_OK) << curl_easy_strerror(up.code);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, R"({"url":"u","direct_path":"/v/t62/abc"})");
  ASSERT_EQ(host.Uploads().size(), 1u);
  EXPECT_EQ(host.Uploads()[0].target, "/mms/image/abc?auth=token&token=t");
  EXPECT_EQ(host.Uploads()[0].content_type, "application/octet-stream");
  EXPECT_EQ(host.Uploads()[0].body, blob);

  // The upload can be downloaded by its path, with any query.
  auto down = Fetch(host.Url("/mms/image/abc?mode=download"), anchor);
  ASSERT_EQ(down.code, CURLE_OK);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, blob);

  // A path without an answer or an upload is not found; an upload without a set answer gets an empty 200.
  EXPECT_EQ(Fetch(host.Url("/elsewhere"), anchor).status, 404);
  std::string small = "abc";
  auto plain = Fetch(host.Url("/other"), anchor, &small);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "");
  EXPECT_EQ(Fetch(host.Url("/other"), anchor).body, "abc");
  EXPECT_EQ(host.Requests(),
            (std::vector<std::string>{"/mms/image/abc?auth=token&token=t", "/mms/image/abc?mode=download", "/elsewhere",
                                      "/other", "/other"}));
}

TEST(HttpsHost, OnlyTheTestTrustAnchorAcceptsItsCertificate) {
  HttpsHost host;
  host.Set("/x", {200, "ok"});
  auto untrusted = Fetch(host.Url("/x"), "");
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
  auto trusted = Fetch(host.Url("/x"), TestCA().ca_pem);
  ASSERT_EQ(trusted.code, CURLE_OK);
  EXPECT_EQ(trusted.body, "ok");
}

}  // namespace
}  // namespace testkit
