// The route contract: every HTTP route is a controller that serves requests and describes its own route.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/errors/app_error.h"
#include "gateway/core/pkg/httputil/handler.h"
#include "gateway/core/services/httprouter/type_doc.h"

namespace tolm::gateway::core {

// Takes the next handler and returns a handler that does its own work around it.
using Middleware = std::function<Handler(Handler)>;

struct ControllerMetadata {
  std::string Context{};  // the segment after "/api" ("channel", "messaging"), or empty
  std::string Path{};     // inside the context, beginning with "/"; "{id}" segments are wildcards
  std::string Method{};   // "GET", "POST", "PUT" or "DELETE"
  std::string Description{};
  std::vector<std::string> Tags{};
  std::vector<Middleware> Middlewares{};  // the first is the outermost
  bool Public = false;                  // true: none of the router's middlewares applies
  std::optional<TypeDoc> Request{};       // DocOf<RequestRecord>(), for the API document
  std::optional<TypeDoc> Response{};
  int Status = 0;  // 0: derived, see ResolvedStatus
  std::vector<ErrorCode> Errors{};
  // The document's operation id: the controller's type name without its "Controller" ending.
  std::string OperationID{};
  // For the document: a named schema that describes the success body in place of Response's (the event stream
  // answers with a union of events, not with the record that names their payloads).
  std::string ResponseSchema{};
  // For the document: the media type of the success body (the event stream's is "text/event-stream").
  std::string ResponseMediaType = "application/json";

  int ResolvedStatus() const {
    if (Status != 0) return Status;
    return Response ? 200 : 204;
  }
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual void Handle(ResponseWriter& w, Request& req) = 0;
  virtual ControllerMetadata Metadata() const = 0;
};

using ControllerPtr = std::shared_ptr<Controller>;

// "HealthController" -> "Health".
std::string OperationIDOf(std::string_view type_name);

}  // namespace tolm::gateway::core
