#include "waCompanionReg/WACompanionReg.pb.h"

#include <gtest/gtest.h>

#include "pellix/proto/golden_test_util.h"

namespace pellix::proto {
namespace {

using testing::ExpectGolden;

TEST(CompanionRegProto, GoldenBytes) {
  WACompanionReg::DeviceProps props;
  props.set_os("pellix");
  props.set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
  props.set_requirefullsync(false);
  // os as a length-delimited string; platformType and requireFullSync present although 0 and false.
  ExpectGolden(props, "0A 06 70 65 6C 6C 69 78 18 00 20 00");

  WACompanionReg::DeviceProps::HistorySyncConfig config;
  config.set_storagequotamb(10240);
  ExpectGolden(config, "18 80 50");

  WACompanionReg::ClientPairingProps empty;
  ExpectGolden(empty, "");
}

}  // namespace
}  // namespace pellix::proto
