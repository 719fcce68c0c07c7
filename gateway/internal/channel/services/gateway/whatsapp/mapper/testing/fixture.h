// Mapper tests: a fixed clock, a fixed channel, and the payload text of what came out.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/types/events/domain_event.h"
#include "gateway/internal/channel/services/gateway/whatsapp/mapper/map_event.h"

namespace tolm::gateway::channel::whatsapp::mapper::testing {

// 2024-03-09T16:05:07.123456789Z
inline base::Time FixedNow() { return base::Time::Unix(1710000307, 123456789); }
inline constexpr char kNow[] = "2024-03-09T16:05:07.123456789Z";
inline constexpr char kOwner[] = "owner-1";
inline constexpr char kInstance[] = "6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b";

struct Mapped {
  std::string name;
  std::string payload;
};

// Replaces the value of a UUID member with "<uuid>" after checking that it is a canonical version-4 UUID.
inline std::string MaskUuid(std::string json, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const size_t at = json.find(marker);
  if (at == std::string::npos) return json;
  const size_t start = at + marker.size();
  const std::string value = json.substr(start, 36);
  auto parsed = base::Uuid::Parse(value);
  EXPECT_TRUE(parsed.has_value()) << value;
  EXPECT_EQ(value[14], '4') << value;
  EXPECT_EQ(parsed ? parsed->String() : "", value);  // canonical lower case
  json.replace(start, 36, "<uuid>");
  return json;
}

class MapHarness {
 public:
  static base::Uuid Instance() { return *base::Uuid::Parse(kInstance); }

  // Maps the event and checks every envelope: name, owner, entity, time; returns names and payload texts.
  template <class T>
  std::vector<Mapped> Map(T record, const pellix::store::Device* device = nullptr, MediaLocator* locator = nullptr) {
    auto out = MapEvent(kOwner, device, locator, pellix::events::Event::Make(std::move(record)), Instance(), clock_);
    std::vector<Mapped> mapped;
    for (const auto& ev : out) {
      EXPECT_EQ(ev->GetOwnerID(), kOwner);
      EXPECT_EQ(ev->GetEntityID(), Instance());
      auto* json = dynamic_cast<const core::EventMarshaler*>(ev.get());
      EXPECT_NE(json, nullptr);
      if (json != nullptr) {
        auto env = json->MarshalJSON();
        EXPECT_TRUE(env.has_value());
        if (env) {
          EXPECT_NE(env->find(std::string("\"time\":\"") + kNow + "\""), std::string::npos) << *env;
        }
      }
      auto* payload = dynamic_cast<const core::PayloadProvider*>(ev.get());
      mapped.push_back({ev->GetEventName(), payload ? payload->GetPayload() : std::string()});
    }
    return mapped;
  }

  base::TestClock clock_{FixedNow()};
};

class MapperTest : public ::testing::Test, public MapHarness {};

}  // namespace tolm::gateway::channel::whatsapp::mapper::testing
