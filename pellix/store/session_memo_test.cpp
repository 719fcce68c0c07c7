/*
 * Checks that the memo answers only for an exact address and text, and that both bounds, on
 * entries and on bytes, hold.
 */
#include "pellix/store/session_memo.h"

#include <gtest/gtest.h>

namespace pellix::store {
namespace {

// Batch(2, "a") gives a0 and a1, each with its own text and record, so a mix-up between entries
// would show.
std::vector<SessionMemo::Stored> Batch(size_t n, const std::string& prefix) {
  std::vector<SessionMemo::Stored> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string a = prefix + std::to_string(i);
    out.push_back({a, ToBytes("json " + a), ToBytes("record " + a)});
  }
  return out;
}

TEST(SessionMemoTest, GivesTheRecordOnlyForTheTextItWasWrittenAs) {
  SessionMemo memo;
  memo.Keep(Batch(2, "a"));
  EXPECT_EQ(memo.Find("a0", ToBytes("json a0")), ToBytes("record a0"));
  EXPECT_EQ(memo.Find("a1", ToBytes("json a1")), ToBytes("record a1"));
  EXPECT_EQ(memo.Find("a0", ToBytes("json a1")), std::nullopt);  // another writer stored another text
  // A mere prefix of the kept text must not match.
  EXPECT_EQ(memo.Find("a0", ToBytes("json a")), std::nullopt);
  EXPECT_EQ(memo.Find("b0", ToBytes("json a0")), std::nullopt);
  memo.Keep({{"a0", ToBytes("json 2"), ToBytes("record 2")}});
  EXPECT_EQ(memo.Find("a0", ToBytes("json a0")), std::nullopt);
  EXPECT_EQ(memo.Find("a0", ToBytes("json 2")), ToBytes("record 2"));
}

TEST(SessionMemoTest, StaysWithinItsBound) {
  SessionMemo memo;
  // 1025 sessions exceed the bound on their own, so the batch is refused whole, not cut to fit.
  memo.Keep(Batch(SessionMemo::kMaxEntries + 1, "big"));
  EXPECT_EQ(memo.Find("big0", ToBytes("json big0")), std::nullopt);

  memo.Keep(Batch(SessionMemo::kMaxEntries, "a"));
  EXPECT_TRUE(memo.Find("a0", ToBytes("json a0")));
  memo.Keep(Batch(1, "b"));  // would not fit beside them: the earlier ones go
  EXPECT_EQ(memo.Find("a0", ToBytes("json a0")), std::nullopt);
  EXPECT_EQ(memo.Find("b0", ToBytes("json b0")), ToBytes("record b0"));
}

TEST(SessionMemoTest, StaysWithinItsBoundOnBytes) {
  // Sessions of a quarter of the bound each (text and record).
  const size_t quarter = SessionMemo::kMaxBytes / 4;
  auto big = [&](const std::string& address) {
    return SessionMemo::Stored{address, Bytes(quarter / 2, 'j'), Bytes(quarter / 2, 'r')};
  };
  SessionMemo memo;
  std::vector<SessionMemo::Stored> five;
  // Five sessions of 1 MiB make 5 MiB, above the bound of 4 MiB, so none is kept.
  for (int i = 0; i < 5; ++i) five.push_back(big("five" + std::to_string(i)));
  memo.Keep(std::move(five));
  EXPECT_EQ(memo.Find("five0", Bytes(quarter / 2, 'j')), std::nullopt);

  for (const char* a : {"a", "b", "c"}) memo.Keep({big(a)});
  // Three sessions hold 3 MiB. Counting "a" twice would make 4, and "d" would then push out the
  // rest; counted once, "d" brings the total to exactly 4 MiB, which still fits.
  memo.Keep({big("a")});  // written again: counted once
  memo.Keep({big("d")});
  for (const char* a : {"a", "b", "c", "d"}) EXPECT_TRUE(memo.Find(a, Bytes(quarter / 2, 'j'))) << a;
  // A fifth would make 5 MiB, so the memo is emptied and holds only "e".
  memo.Keep({big("e")});  // would not fit beside them: the earlier ones go
  EXPECT_EQ(memo.Find("a", Bytes(quarter / 2, 'j')), std::nullopt);
  EXPECT_TRUE(memo.Find("e", Bytes(quarter / 2, 'j')));
}

}  // namespace
}  // namespace pellix::store
