/*
 * Writes and reads a variant by hand as a JSON object with at most one key.
 */
#include "pellix/types/order.h"

base::Status base::json::Codec<pellix::types::VariantInfo>::Write(Writer& w, const pellix::types::VariantInfo& v) {
  // Opened even when there are no properties, so an empty variant written by itself gives {}.
  w.BeginObject();
  if (!v.Properties.empty()) {
    w.Key("properties");
    w.String(v.Properties);
  }
  w.EndObject();
  return base::Ok();
}

base::Status base::json::Codec<pellix::types::VariantInfo>::Read(const Input& in, pellix::types::VariantInfo& v) {
  if (in.IsNull()) return base::Ok();
  if (in.kind() != Kind::kObject) return Mismatch(in, "object");
  return in.ForEachMember([&](std::string_view key, const Input& value) -> base::Status {
    // Unknown keys are skipped without error.
    if (key != "properties") return base::Ok();
    return Codec<std::string>::Read(value, v.Properties);
  });
}
