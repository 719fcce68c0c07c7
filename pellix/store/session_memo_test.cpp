#include "pellix/store/session_memo.h"

#include <gtest/gtest.h>

namespace pellix::store {
namespace {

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
  EXPECT_EQ(memo.Find("a0", ToBytes("json a")), std::nullopt);
  EXPECT_EQ(memo.Find("b0", ToBytes("json a0")), std::nullopt);
  memo.Keep({{"a0", ToBytes("json 2"), ToBytes("record 2")}});
  EXPECT_EQ(memo.Find("a0", ToBytes("json a0")), std::nullopt);
  EXPECT_EQ(memo.Find("a0", ToBytes("json 2")), ToBytes("record 2"));
}

TEST(SessionMemoTest, StaysWithinItsBound) {
  SessionMemo memo;
  memo.Keep(Batch(SessionMemo::kMaxEntries + 1, "big"));
  EXPECT_EQ(memo.Find("big0", ToBytes("json big0")), std::nullopt);

  memo.Keep(Batch(SessionMemo::kMaxEntries, "a"));
  EXPECT_TRUE(memo.Find("a0", ToBytes("json a0")));
  memo.Keep(Batch(1, "b"));  // would not fit beside them: the earlier ones go
  EXPECT_EQ(memo.Find("a0", ToBytes("json a0")), std::nullopt);
  EXPECT_EQ(memo.Find("b0", ToBytes("json b0")), ToBytes("record b0"));
}

}  // namespace
}  // namespace pellix::store
