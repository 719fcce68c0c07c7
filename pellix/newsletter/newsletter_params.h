// The parameters of the newsletter operations that take more than an address.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json/record.h"
#include "base/time.h"
#include "pellix/types/json_forms.h"

namespace pellix {

// Plain values filled in by the caller. The creation parameters are written as JSON, where an
// empty description or picture is left out, while the two paging structs are turned into node
// attributes.
struct CreateNewsletterParams {
  std::string Name;
  std::string Description;
  types::StdBase64Bytes Picture;
  static constexpr auto Fields() {
    using base::json::Field;
    using base::json::Omit;
    using P = CreateNewsletterParams;
    return std::tuple{Field{.name = "Name", .key = "name", .member = &P::Name},
                      Field{.name = "Description", .key = "description", .member = &P::Description, .omit = Omit::kEmpty},
                      Field{.name = "Picture", .key = "picture", .member = &P::Picture, .omit = Omit::kEmpty}};
  }
};

struct GetNewsletterMessagesParams {
  // Zero means "not set" here, and the attribute is then not sent.
  int64_t Count = 0;
  int64_t Before = 0;
};

struct GetNewsletterUpdatesParams {
  int64_t Count = 0;
  base::Time Since;
  int64_t After = 0;
};

}  // namespace pellix
