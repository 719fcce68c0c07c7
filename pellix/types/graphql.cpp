#include "pellix/types/graphql.h"

#include <fmt/format.h>

namespace pellix::types {

std::string GraphQLError::Text() const {
  return fmt::format("{} {} ({})", Extensions.ErrorCode, Message, Extensions.Severity);
}

base::Error GraphQLError::AsError() const { return base::Error::With(*this, Text()); }

std::string GraphQLErrors::Text() const {
  if (empty()) return {};
  if (size() == 1) return front().Text();
  return fmt::format("{} (and {} other errors)", front().Text(), size() - 1);
}

base::Error GraphQLErrors::AsError() const {
  std::vector<base::Error> errors;
  errors.reserve(size());
  for (const auto& e : *this) errors.push_back(e.AsError());
  // Joined, so each element is reachable in order; the text is the summary above.
  base::Error joined = base::Error::Join(std::move(errors));
  return base::Error::With(*this, Text(), joined);
}

}  // namespace pellix::types
