// Side-by-side rows for bench/ratios: each row times our code and its floor in the same run, alternating between
// the two, and prints "ratio <name> <ours> <peer> <ratio> <goal>" (throughputs per second; ratio = ours / peer, for
// the in-process rows the median of that ratio over alternating pairs of short windows).
//   json          Marshal of a ~1 KiB message record          vs Boost.JSON serialize of the same document
//   domain_event  NewDomainEvent with a ~1 KiB body           vs Boost.JSON serialize of the same identity body and
//                 SHA-256 of that text: the least the job takes, since the identifier is the hash of the JSON form
//   ingest N      UpsertAllIfNew of N history rows            vs raw SQLite: one transaction of 500-row INSERTs
//   ingest_together N   the same, once, with both sides running at the same time on two threads, each on its own
//                 database: for a row of minutes, whose sides would take too long one after the other; both see
//                 the same machine while they run
//   nested_decode [rounds]   DecodeRequest of a contact send whose one contact carries 60,000 unknown keys
//                 vs Boost.JSON parse of the same bytes; and the same decode at 120,000 keys against 60,000
//                 (keys per second each), which holds at 0.8 and above while 120,000 keys cost at most 2.5 times
//                 60,000
// Usage: gateway_ratios json | domain_event | ingest N [rounds] | ingest_together N | nested_decode [rounds]
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/record.h"
#include "base/log/capture_sink.h"
#include "base/sqlite/test_temp_dir.h"
#include "bench/history_rows.h"
#include "bench/ratio_row.h"
#include "bench/received_message.h"
#include "gateway/contracts/payloads.h"
#include "gateway/core/db/sqlite/store.h"
#include "gateway/core/pkg/validation/decode.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/controllers/messaging_requests.h"
#include "gateway/internal/channel/repositories/message_projection_repository.h"
#include "gateway/internal/shared/db/sqlite/gen/channel.h"
#include "gateway/internal/shared/db/sqlite/handles.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolm::gateway::contracts::ChannelMessageReceivedPayload;
using tolm::gateway::channel::projections::Message;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintRow(const char* name, double ours, double peer, double goal) {
  std::printf("ratio %s %.1f %.1f %.3f %.2f\n", name, ours, peer, ours / peer, goal);
  std::fflush(stdout);
}

// Calls per second of fn over about `window`.
double Rate(const std::function<void()>& fn, std::chrono::duration<double> window) {
  int64_t calls = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> spent{};
  while (spent < window) {
    for (int i = 0; i < 64; ++i) fn();
    calls += 64;
    spent = Clock::now() - start;
  }
  return static_cast<double>(calls) / spent.count();
}

// Alternates ours and peer in short windows, thirty pairs per round, and prints the medians of their rates with
// the median of the pairs' ratios: on a shared machine whose load swings within a second, the two windows of a
// pair run under nearly the same load, so their ratio holds steady where rates taken far apart do not.
void Interleaved(const char* name, double goal, int rounds, const std::function<void()>& ours,
                 const std::function<void()>& peer) {
  const auto window = std::chrono::milliseconds(10);
  Rate(ours, window * 10);  // warm both
  Rate(peer, window * 10);
  std::vector<double> a, b, ratios;
  for (int w = 0; w < rounds * 30; ++w) {
    a.push_back(Rate(ours, window));
    b.push_back(Rate(peer, window));
    ratios.push_back(a.back() / b.back());
  }
  std::printf("ratio %s %.1f %.1f %.3f %.2f\n", name, Median(a), Median(b), Median(ratios), goal);
  std::fflush(stdout);
}


constexpr size_t kRecordText = 320;  // about 1 KiB of JSON for the whole record

void JsonRow(int rounds) {
  const auto record = bench::ReceivedMessage(kRecordText);
  const boost::json::value doc = boost::json::parse(*base::json::Marshal(record));
  Interleaved("json_marshal_1k", 0.6, rounds,
              [&] {
                auto json = base::json::Marshal(record);
                asm volatile("" : : "r"(json->data()) : "memory");
              },
              [&] {
                std::string json = boost::json::serialize(doc);
                asm volatile("" : : "r"(json.data()) : "memory");
              });
}

void DomainEventRow(int rounds) {
  const auto record = bench::ReceivedMessage(kRecordText);
  const base::Uuid channel = record.ChannelID;
  auto sample = tolm::gateway::core::NewDomainEvent("channel.message_received", channel, record.OwnerID, record);
  const boost::json::value body =
      boost::json::parse(*base::json::Marshal(tolm::gateway::core::detail::IdentityBody{sample}));
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Interleaved("new_domain_event_1k", 0.7, rounds,
              [&] {
                auto ev = tolm::gateway::core::NewDomainEvent("channel.message_received", channel, record.OwnerID,
                                                              record);
                asm volatile("" : : "r"(&ev.ID) : "memory");
              },
              [&] {
                const std::string text = boost::json::serialize(body);
                unsigned char digest[32];
                unsigned int len = 0;
                EVP_Digest(text.data(), text.size(), digest, &len, sha256, nullptr);
                asm volatile("" : : "r"(digest) : "memory");
              });
  EVP_MD_free(sha256);
}

base::log::Logger Quiet() {
  return base::log::Logger(std::make_shared<base::log::CaptureSink>(), base::log::Level::kInfo);
}

// A fresh, migrated gateway database in dir; the path of its file.
std::string FreshDatabase(base::sqlite::testing::TempDir& dir, const std::string& name) {
  tolm::gateway::core::sqlite::MigrationOptions options;
  options.logger = Quiet();
  auto store = tolm::gateway::core::sqlite::NewSqliteStore(dir.File(name), options);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Text().c_str());
    std::exit(1);
  }
  std::string path = (*store)->Path();
  (void)(*store)->Close();
  return path;
}

// Seconds for UpsertAllIfNew of rows into a fresh database.
double OursIngest(base::sqlite::testing::TempDir& dir, const std::string& name, const std::vector<Message>& rows) {
  tolm::gateway::core::sqlite::MigrationOptions options;
  options.logger = Quiet();
  auto store = *tolm::gateway::core::sqlite::NewSqliteStore(dir.File(name), options);
  tolm::gateway::channel::repositories::SqliteMessageProjectionRepository repo(
      std::make_shared<tolm::gateway::shared::sqlite::PoolHandles>(store->DB()), Quiet());
  const auto start = Clock::now();
  auto r = repo.UpsertAllIfNew(base::Context::Background(), rows);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.Err || r.Inserted != static_cast<int64_t>(rows.size())) {
    std::fprintf(stderr, "UpsertAllIfNew: %s (%lld)\n", r.Err ? r.Err->Text().c_str() : "short",
                 static_cast<long long>(r.Inserted));
    std::exit(1);
  }
  (void)store->Close();
  return secs;
}

void Check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// Seconds for the plainest fast way to store the same rows with SQLite itself: one transaction, a prepared 500-row
// INSERT re-bound per chunk, SQLite's default settings on the WAL file.
double PeerIngest(base::sqlite::testing::TempDir& dir, const std::string& name, const std::vector<Message>& rows) {
  const std::string path = FreshDatabase(dir, name);
  sqlite3* db = nullptr;
  Check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
  sqlite3_busy_timeout(db, 5000);
  auto prepare = [&](size_t n) {
    std::string sql = "INSERT INTO gateway_messages (" +
                      std::string(tolm::gateway::shared::sqlite::gen::kGatewayMessageColumns) + ") VALUES ";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt* stmt = nullptr;
    Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), "prepare");
    return stmt;
  };
  const int64_t observed = 1700000000000;
  const auto start = Clock::now();
  Check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  sqlite3_stmt* full = prepare(500);
  for (size_t at = 0; at < rows.size(); at += 500) {
    const size_t n = std::min<size_t>(500, rows.size() - at);
    sqlite3_stmt* stmt = n == 500 ? full : prepare(n);
    int p = 1;
    for (size_t i = at; i < at + n; ++i) {
      const Message& m = rows[i];
      auto text = [&](const std::string& s) { sqlite3_bind_text(stmt, p++, s.data(), static_cast<int>(s.size()), SQLITE_STATIC); };
      text(m.ID);
      text(m.ChannelID);
      text(m.RemoteID);
      text(m.PlatformMessageID);
      text(m.Direction);
      text(m.Platform);
      text(m.SenderRemoteID);
      text(m.MessageType);
      text(m.Content.text);
      sqlite3_bind_int64(stmt, p++, base::Millis(m.OccurredAt));
      sqlite3_bind_int64(stmt, p++, observed);
      for (int k = 0; k < 4; ++k) sqlite3_bind_null(stmt, p++);
      sqlite3_bind_int64(stmt, p++, 0);
    }
    Check(db, sqlite3_step(stmt), "insert");
    sqlite3_reset(stmt);
    if (stmt != full) sqlite3_finalize(stmt);
  }
  sqlite3_finalize(full);
  Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_close(db);
  return secs;
}

std::string IngestName(int n) {
  return n >= 1000000 && n % 1000000 == 0 ? "ingest_" + std::to_string(n / 1000000) + "m"
                                          : "ingest_" + std::to_string(n / 1000) + "k";
}

double IngestGoal(int n) { return n >= 1000000 ? 0.7 : 0.8; }

void IngestRow(int n, int rounds) {
  const auto rows = bench::HistoryRows(base::Uuid::NewV4().String(), n, false);
  std::vector<double> a, b, ratios;
  for (int r = 0; r < rounds; ++r) {
    base::sqlite::testing::TempDir dir;
    a.push_back(static_cast<double>(n) / OursIngest(dir, "ours", rows));
    b.push_back(static_cast<double>(n) / PeerIngest(dir, "peer", rows));
    ratios.push_back(a.back() / b.back());
  }
  // The median of the rounds' ratios, as Interleaved prints.
  std::printf("ratio %s %.1f %.1f %.3f %.2f\n", IngestName(n).c_str(), Median(a), Median(b), Median(ratios),
              IngestGoal(n));
  std::fflush(stdout);
}

void IngestTogetherRow(int n) {
  const auto rows = bench::HistoryRows(base::Uuid::NewV4().String(), n, false);
  base::sqlite::testing::TempDir dir;
  double ours = 0;
  std::jthread side([&] { ours = OursIngest(dir, "ours", rows); });
  const double peer = PeerIngest(dir, "peer", rows);
  side.join();
  PrintRow(IngestName(n).c_str(), static_cast<double>(n) / ours, static_cast<double>(n) / peer, IngestGoal(n));
}

// A contact send whose one contact carries `keys` members that match no field beside its own two.
std::string ContactBody(int keys) {
  std::string body = R"({"channelId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","remoteId":"5511999990001",)"
                     R"("contacts":[{"fullName":"Mira Delgado","phoneNumber":"5511999990001")";
  for (int i = 0; i < keys; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  body += "}]}";
  return body;
}

// Seconds for one DecodeRequest of the body as the contact route reads it.
double DecodeSeconds(const std::string& body) {
  tolm::gateway::core::Request req;
  req.body = body;
  const auto start = Clock::now();
  auto decoded = tolm::gateway::core::validation::DecodeRequest<tolm::gateway::channel::controllers::SendContactRequest>(req);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!decoded || !decoded->Contacts || decoded->Contacts->size() != 1) {
    std::fprintf(stderr, "decode: %s\n", decoded ? "no contact" : decoded.error().Text().c_str());
    std::exit(1);
  }
  return secs;
}

double ParseSeconds(const std::string& body) {
  const auto start = Clock::now();
  boost::json::value doc = boost::json::parse(body);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  asm volatile("" : : "r"(&doc) : "memory");
  return secs;
}

void NestedDecodeRow(int rounds) {
  const int keys = 60000;
  const std::string body = ContactBody(keys);
  const std::string twice = ContactBody(2 * keys);
  (void)DecodeSeconds(body);  // warm
  (void)ParseSeconds(body);
  // Each round's figure is the best of a few calls of each side, taken back to back.
  auto best = [](int n, const std::function<double()>& fn) {
    double b = fn();
    for (int i = 1; i < n; ++i) b = std::min(b, fn());
    return b;
  };
  bench::Rounds against_parse, scaling;
  for (int r = 0; r < rounds; ++r) {
    const double ours = best(3, [&] { return DecodeSeconds(body); });
    const double peer = best(3, [&] { return ParseSeconds(body); });
    against_parse.Add(1 / ours, 1 / peer);
    const double large = best(3, [&] { return DecodeSeconds(twice); });
    const double small = best(3, [&] { return DecodeSeconds(body); });
    scaling.Add(2 * keys / large, keys / small);
  }
  bench::PrintThroughputRatio("decode_nested_60k_keys", against_parse, 0.25);
  bench::PrintThroughputRatio("decode_nested_120k_over_60k", scaling, 0.8);
  // The cost of twice the keys, as a factor (the ratio above is 2 over it).
  std::printf("decode cost 120,000 keys / 60,000 keys: %.2fx\n", 2 / scaling.RatioMedian());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "json") {
    JsonRow(argc > 2 ? std::atoi(argv[2]) : 5);
  } else if (what == "domain_event") {
    DomainEventRow(argc > 2 ? std::atoi(argv[2]) : 5);
  } else if (what == "ingest" && argc > 2) {
    IngestRow(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 3);
  } else if (what == "ingest_together" && argc > 2) {
    IngestTogetherRow(std::atoi(argv[2]));
  } else if (what == "nested_decode") {
    NestedDecodeRow(argc > 2 ? std::atoi(argv[2]) : 5);
  } else {
    std::fprintf(stderr,
                 "usage: gateway_ratios json | domain_event | ingest N [rounds] | ingest_together N | "
                 "nested_decode [rounds]\n");
    return 2;
  }
  return 0;
}
