/*
 * Pins the encoding of a receipt's stanza id, field 1 with three bytes, and GENERAL_ERROR as the
 * result read from a notification that sets none.
 */
#include "waMmsRetry/WAMmsRetry.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

TEST(MmsRetryProto, GoldenBytesAndDefaults) {
  WAMmsRetry::ServerErrorReceipt receipt;
  receipt.set_stanzaid("abc");
  testing::ExpectGolden(receipt, "0A 03 61 62 63");
  EXPECT_EQ(WAMmsRetry::MediaRetryNotification().result(), WAMmsRetry::MediaRetryNotification::GENERAL_ERROR);
}

}  // namespace
}  // namespace pellix::proto
