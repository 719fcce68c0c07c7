// Details of an order that a business sent.
#include <charconv>
#include <limits>

#include "pellix/errors.h"
#include "pellix/usync/users.h"

namespace pellix::usync {

using binary::Node;
using binary::NodeList;

namespace {

// A decimal integer; 0 for anything else, the nearest limit beyond the 64-bit range.
int64_t Integer(const std::string& text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number: for "2x" the parser stops at the x, so the result is 0 and
  // not 2. This test precedes the range test, so an oversized number with trailing characters also
  // gives 0.
  if (ptr != text.data() + text.size() || text.empty()) return 0;
  // On overflow the parser consumes all the digits but leaves value at 0, so the limit is picked
  // from the sign. For 99999999999999999999 that is the 64-bit maximum; without this branch the
  // next line would return 0.
  if (ec == std::errc::result_out_of_range)
    return text.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc()) return 0;
  return value;
}

}  // namespace

// An absent child and a child whose content is not bytes both give an empty string, so callers
// cannot tell these cases apart from an empty element.
std::string getStringChild(const Node& node, std::string_view tag) {
  auto [child, found] = node.GetOptionalChildByTag({tag});
  if (!found) return {};
  const auto* b = std::get_if<Bytes>(&child.Content);
  return b ? ToString(*b) : std::string();
}

// The token is sent as the base64 text the caller passed, without decoding it. A failed query, an
// answer without an order element and an order that lacks a required attribute each return their
// own error.
base::Result<types::OrderDetails> Users::GetOrderDetails(const base::Context& ctx, std::string_view orderID,
                                                         std::string_view tokenBase64) {
  Node dimensions{"image_dimensions", {},
                  NodeList{Node{"width", {}, ToBytes("100")}, Node{"height", {}, ToBytes("100")}}};
  auto res = core_.sendIQ(
      ctx, infoQuery{.Namespace = "fb:thrift_iq",
                     .Type = "get",
                     .To = types::ServerJID,
                     .SMaxID = "5",
                     .Content = NodeList{Node{"order",
                                              {{"op", std::string("get")}, {"id", std::string(orderID)}},
                                              NodeList{std::move(dimensions), Node{"token", {}, ToBytes(tokenBase64)}}}}});
  if (!res) return base::Fail(base::Error::Wrap("failed to send order IQ", res.error()));
  auto [order, found] = res->GetOptionalChildByTag({"order"});
  if (!found) return base::Fail(MakeElementMissingError("order", "response to order query"));
  return parseOrderDetailsNode(order);
}

base::Result<types::OrderDetails> parseOrderDetailsNode(const Node& node) {
  types::OrderDetails out;
  auto ag = node.AttrGetter();
  out.ID = ag.String("id");
  out.CreatedAt = ag.UnixTime("creation_ts");
  // Only the id and the creation time are required. The reader collects their errors, so one check
  // after both reads is enough; whatever is read below falls back to an empty string or 0.
  if (auto err = ag.Error()) return base::Fail(*err);
  if (auto [price, ok] = node.GetOptionalChildByTag({"price"}); ok) {
    out.Price.Subtotal = Integer(getStringChild(price, "subtotal"));
    out.Price.Total = Integer(getStringChild(price, "total"));
    out.Price.Currency = getStringChild(price, "currency");
    out.Price.PriceStatus = getStringChild(price, "price_status");
  }
  if (auto [catalog, ok] = node.GetOptionalChildByTag({"catalog"}); ok) out.CatalogID = getStringChild(catalog, "id");
  // Products sit beside the price and catalog elements, hence the tag filter. They keep the order
  // of the answer, and a product with missing children is still added, with empty or zero fields.
  for (const auto& product : node.GetChildren()) {
    if (product.Tag != "product") continue;
    types::OrderProduct p;
    p.ID = getStringChild(product, "id");
    p.Currency = getStringChild(product, "currency");
    p.Name = getStringChild(product, "name");
    p.Price = Integer(getStringChild(product, "price"));
    p.Quantity = Integer(getStringChild(product, "quantity"));
    if (auto [image, ok] = product.GetOptionalChildByTag({"image"}); ok) {
      p.ImageID = getStringChild(image, "id");
      p.ImageURL = getStringChild(image, "url");
    }
    if (auto [variant, ok] = product.GetOptionalChildByTag({"variant_info"}); ok)
      p.VariantInfo.Properties = getStringChild(variant, "properties");
    out.Products.push_back(std::move(p));
  }
  return out;
}

}  // namespace pellix::usync
