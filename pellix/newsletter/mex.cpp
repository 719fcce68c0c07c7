/*
 * Sends one persisted query as an IQ in the "w:mex" namespace and returns the data part of the
 * GraphQL answer. The query id is first swapped for its twin if the device's payload has no web
 * info, then the variables are wrapped in a JSON body. The answer is checked in layers: transport,
 * result element, byte content, format, JSON, and last the GraphQL errors.
 */
#include "pellix/newsletter/mex.h"

#include <array>
#include <utility>

#include "pellix/errors.h"
#include "pellix/store/client_payload.h"
#include "pellix/store/device.h"
#include "pellix/types/graphql.h"

namespace pellix::newsletter {

namespace {

// Query ids of the web client and their twins for other clients.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kQueryIDs{{
    {"6563316087068696", "9779843322044422"},
    {"6388546374527196", "8621797084555037"},
    {"6234210096708695", "27527996220149684"},
    {"6274038279359549", "5971669009605755"},
    {"6068417879924485", "6104029483058502"},
    {"9926858900719341", "8621797084555037"},
    {"6392786840836363", "8782612271820087"},
    {"7150902998257522", "7839742399440946"},
    {"7263823273662354", "27256776790637714"},
    {"9800646650009898", "25403502652570342"},
}};

// Shared by both exits of sendMexIQ that involve argo: the platform check before sending and the
// format check on the answer.
const base::Error& kArgo = base::Error::Sentinel("argo decoding is currently broken");

}  // namespace

std::string convertQueryID(bool webClient, std::string_view queryID) {
  // The keys of the table are 16 characters long, so another length cannot match and skips the
  // search. For a client that is not web, "6563316087068696" becomes "9779843322044422"; a
  // 16-character id without an entry comes back as it was.
  if (webClient || queryID.size() != 16) return std::string(queryID);
  for (const auto& [web, other] : kQueryIDs)
    if (web == queryID) return std::string(other);
  return std::string(queryID);
}

base::Result<base::json::RawJson> Mex::sendMexIQ(const base::Context& ctx, std::string_view queryID,
                                                 const base::json::RawJson& variables) {
  if (store::BaseClientPayload().useragent().platform() == WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_MACOS)
    return base::Fail(kArgo);
  std::string id = convertQueryID(core_.device().GetClientPayload().has_webinfo(), queryID);
  // The variables are spliced in as raw text, so they must already be valid JSON. Empty variables
  // give {"variables":null}, while "{}" gives {"variables":{}}.
  std::string body = "{\"variables\":" + (variables.empty() ? std::string("null") : variables.text) + "}";
  auto res = core_.sendIQ(ctx, infoQuery{.Namespace = "w:mex",
                                         .Type = "get",
                                         .To = types::ServerJID,
                                         .Content = binary::NodeList{binary::Node{
                                             "query", {{"query_id", id}}, ToBytes(body)}}});
  if (!res) return base::Fail(res.error());
  auto [result, found] = res->GetOptionalChildByTag({"result"});
  if (!found) return base::Fail(MakeElementMissingError("result", "mex response"));
  const auto* bytes = std::get_if<Bytes>(&result.Content);
  if (bytes == nullptr)
    return base::Fail(base::Error::New("unexpected content type " + std::string(binary::KindName(result.Content)) +
                                       " in mex response"));
  // Has to come before the JSON parsing below, which cannot read an argo body.
  if (result.AttrGetter().OptionalString("format") == "argo") return base::Fail(kArgo);
  types::GraphQLResponse resp;
  if (auto s = base::json::Unmarshal(AsText(*bytes), resp); !s)
    return base::Fail(base::Error::Wrap("failed to unmarshal graphql response", s.error()));
  // Errors win over data: the call fails even if the answer is partly usable, and MexData carries
  // that part to the caller.
  if (!resp.Errors.empty()) {
    auto errs = resp.Errors.AsError();
    return base::Fail(base::Error::With(MexData{resp.Data}, "graphql error: " + errs.Text(), errs));
  }
  return resp.Data;
}

}  // namespace pellix::newsletter
