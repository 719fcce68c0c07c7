/*
 * Builds error values that carry a finished text together with a typed payload, and searches error
 * chains for such payloads. The Make functions turn a struct into its text first and then move it
 * into the error, so printing needs no knowledge of the type. The two Is functions go the other
 * way: both use one recursive walk over an error and its causes, and compare each payload of the
 * wanted type with a target by value.
 */
#include "pellix/errors.h"

#include <functional>

namespace pellix {

// The first detail that is set wins, and a code of 0 counts as unset. Code 404 with text
// "item-not-found" gives "info query returned status 404: item-not-found", even if a node is
// present too.
std::string IQError::Message() const {
  if (Code != 0) return "info query returned status " + std::to_string(Code) + ": " + Text;
  if (ErrorNode) return "info query returned unknown error: " + ErrorNode->String();
  if (RawNode) return "info query returned unexpected response: " + RawNode->String();
  return "unknown info query error";
}

// Two nonzero codes settle the result without a look at the nodes. The sentinels below carry no
// error node, so an error with code 0 matches none of them.
bool IQError::Matches(const IQError& target) const {
  if (Code != 0 && target.Code != 0) return Code == target.Code && Text == target.Text;
  return ErrorNode && target.ErrorNode && ErrorNode->String() == target.ErrorNode->String();
}

base::Error MakeIQError(IQError e) {
  // The text has to be taken before the move, because the payload's strings are gone from e
  // afterwards.
  std::string text = e.Message();
  return base::Error::With(std::move(e), std::move(text));
}

base::Error MakeDisconnectedError(std::string action, std::optional<binary::Node> node) {
  DisconnectedError e{std::move(action), std::move(node)};
  std::string text = e.Message();
  return base::Error::With(std::move(e), std::move(text));
}

base::Error MakeElementMissingError(std::string tag, std::string in) {
  ElementMissingError e{std::move(tag), std::move(in)};
  std::string text = e.Message();
  return base::Error::With(std::move(e), std::move(text));
}

base::Error MakeWrappedIQError(const base::Error& human, const base::Error& iq) {
  // Both stay reachable: the human sentinel by identity, the info-query error through its payload.
  return base::Error::WithCause(human.Text(), base::Error::Join({human, iq}));
}

base::Error MakePairProtoError(std::string message, const base::Error& cause) {
  // The payload keeps the bare message, while the printed text also has the cause appended.
  std::string text = message + ": " + cause.Text();
  return base::Error::With(PairProtoError{std::move(message)}, std::move(text), cause);
}

base::Error MakePairDatabaseError(std::string message, const base::Error& cause) {
  std::string text = message + ": " + cause.Text();
  return base::Error::With(PairDatabaseError{std::move(message)}, std::move(text), cause);
}

// These constants are visible to other source files only because the header declares them extern;
// a namespace-scope const is otherwise local to its file.
const IQError ErrIQBadRequest{400, "bad-request", {}, {}};
const IQError ErrIQNotAuthorized{401, "not-authorized", {}, {}};
const IQError ErrIQForbidden{403, "forbidden", {}, {}};
const IQError ErrIQNotFound{404, "item-not-found", {}, {}};
const IQError ErrIQNotAcceptable{406, "not-acceptable", {}, {}};
const IQError ErrIQGone{410, "gone", {}, {}};
const DisconnectedError ErrIQDisconnected{"info query", std::nullopt};

namespace {
// Depth first, starting with err itself. A payload of the right type that fails pred does not end
// the search, so a matching one deeper down or in a sibling cause is still found.
template <class P>
bool AnyPayload(const base::Error& err, const std::function<bool(const P&)>& pred) {
  if (const P* p = err.Payload<P>(); p && pred(*p)) return true;
  for (const auto& c : err.Causes())
    if (AnyPayload<P>(c, pred)) return true;
  return false;
}
}  // namespace

bool IsIQError(const base::Error& err, const IQError& target) {
  return AnyPayload<IQError>(err, [&](const IQError& e) { return e.Matches(target); });
}

bool IsDisconnected(const base::Error& err, const DisconnectedError& target) {
  return AnyPayload<DisconnectedError>(err, [&](const DisconnectedError& e) { return e.Action == target.Action; });
}

}  // namespace pellix
