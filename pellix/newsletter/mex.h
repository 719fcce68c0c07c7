// The service's persisted-query endpoint ("w:mex"): a query id and JSON variables in, a GraphQL response out.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/raw.h"
#include "base/json/record.h"
#include "pellix/core.h"

namespace pellix::newsletter {

// The id the service expects from a client that is not a web client, for the ids that have such a twin.
std::string convertQueryID(bool webClient, std::string_view queryID);

class Mex {
 public:
  explicit Mex(Core& core) : core_(core) {}

  // The "data" of the answer. A GraphQL error comes back as "graphql error: ..." together with the data, which the
  // error payload carries (MexData); use sendMexIQ's result only when there is no error.
  base::Result<base::json::RawJson> sendMexIQ(const base::Context& ctx, std::string_view queryID,
                                              const base::json::RawJson& variables);

  // Encodes the variables first.
  template <class T>
  base::Result<base::json::RawJson> Send(const base::Context& ctx, std::string_view queryID, const T& variables) {
    auto encoded = base::json::Marshal(variables);
    if (!encoded) return base::Fail(encoded.error());
    return sendMexIQ(ctx, queryID, base::json::RawJson{std::move(*encoded)});
  }

 private:
  Core& core_;
};

// Carried by the error of a MEX answer that had both data and GraphQL errors.
struct MexData {
  base::json::RawJson Data;
};

}  // namespace pellix::newsletter
