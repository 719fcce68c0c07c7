// Business order details as the service gives them in JSON.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "base/time.h"

namespace pellix::types {

// JSON: {"properties": ...}, the key left out when empty.
struct VariantInfo {
  // Read with the string codec and written as a JSON string, not as a nested object.
  std::string Properties;
};

}  // namespace pellix::types

// A variant is empty when it holds no properties, so "left out when empty" applies to the whole object.
template <>
struct base::json::Codec<pellix::types::VariantInfo> {
  // Declared ahead of the order records because a specialisation must be seen before its first use
  // would instantiate the general template. That is why the namespace is closed and opened again
  // around it.
  static base::Status Write(Writer& w, const pellix::types::VariantInfo& v);
  static base::Status Read(const Input& in, pellix::types::VariantInfo& v);
  // Checked for the kEmpty rule on VariantInfo in OrderProduct; without it a product lacking
  // properties would carry a bare "variant_info":{}.
  static bool IsEmpty(const pellix::types::VariantInfo& v) { return v.Properties.empty(); }
};

namespace pellix::types {

struct OrderPrice {
  // Amounts are whole integers, and 0 is written like any other amount because no omit rule
  // applies.
  int64_t Subtotal = 0;
  int64_t Total = 0;
  std::string Currency;
  // The one optional key of the price: left out when the string is empty.
  std::string PriceStatus;
  static constexpr auto Fields() {
    using base::json::Field;
    using O = OrderPrice;
    return std::tuple{Field{.name = "Subtotal", .key = "subtotal", .member = &O::Subtotal},
                      Field{.name = "Total", .key = "total", .member = &O::Total},
                      Field{.name = "Currency", .key = "currency", .member = &O::Currency},
                      Field{.name = "PriceStatus", .key = "price_status", .member = &O::PriceStatus,
                            .omit = base::json::Omit::kEmpty}};
  }
};

// Image id, image URL and variant are left out of the JSON when empty; the other keys are written
// even when they hold 0 or "".
struct OrderProduct {
  std::string ID;
  std::string ImageID;
  std::string ImageURL;
  int64_t Price = 0;
  std::string Currency;
  std::string Name;
  int64_t Quantity = 0;
  // The type needs its types:: prefix because the member bears the same name and would otherwise
  // change what the name means within the struct.
  types::VariantInfo VariantInfo;
  static constexpr auto Fields() {
    using base::json::Field;
    using base::json::Omit;
    using O = OrderProduct;
    return std::tuple{Field{.name = "ID", .key = "id", .member = &O::ID},
                      Field{.name = "ImageID", .key = "image_id", .member = &O::ImageID, .omit = Omit::kEmpty},
                      Field{.name = "ImageURL", .key = "image_url", .member = &O::ImageURL, .omit = Omit::kEmpty},
                      Field{.name = "Price", .key = "price", .member = &O::Price},
                      Field{.name = "Currency", .key = "currency", .member = &O::Currency},
                      Field{.name = "Name", .key = "name", .member = &O::Name},
                      Field{.name = "Quantity", .key = "quantity", .member = &O::Quantity},
                      Field{.name = "VariantInfo", .key = "variant_info", .member = &O::VariantInfo,
                            .omit = Omit::kEmpty}};
  }
};

struct OrderDetails {
  std::string ID;
  // A plain base::Time, so its JSON form is that type's own and not the quoted Unix seconds used
  // for newsletters.
  base::Time CreatedAt;
  // Left out when empty, so a reader of the JSON cannot tell an empty catalog id from a missing
  // one.
  std::string CatalogID;
  OrderPrice Price;
  // Has no omit rule, so the "products" key is written for an order without products too.
  std::vector<OrderProduct> Products;
  static constexpr auto Fields() {
    using base::json::Field;
    using O = OrderDetails;
    return std::tuple{Field{.name = "ID", .key = "id", .member = &O::ID},
                      Field{.name = "CreatedAt", .key = "created_at", .member = &O::CreatedAt},
                      Field{.name = "CatalogID", .key = "catalog_id", .member = &O::CatalogID,
                            .omit = base::json::Omit::kEmpty},
                      Field{.name = "Price", .key = "price", .member = &O::Price},
                      Field{.name = "Products", .key = "products", .member = &O::Products}};
  }
};

}  // namespace pellix::types
