// The one shape of every channel controller: decode and validate the route's request record, run the use case with
// the request's own context, answer its output under the route's status or the error through the error mapping.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gateway/core/pkg/httputil/respond.h"
#include "gateway/core/pkg/validation/decode.h"
#include "gateway/core/services/httprouter/controller.h"

namespace tolm::gateway::channel::controllers {

inline constexpr char OwnerHeader[] = "X-Owner-Id";

// A request record derives from its use case's input record (`Input`) and adds the field table that says where
// each field comes from; a request whose input differs offers `ToInput()`. Inputs that carry `CallerOwnerID` get
// the caller's owner header (set by the identity middleware for a signed-in caller), so a use case on one channel
// can refuse another owner's channel.
template <class Request, class Handler>
class UseCaseController : public core::Controller {
 public:
  UseCaseController(std::shared_ptr<Handler> handler, core::ControllerMetadata meta)
      : handler_(std::move(handler)), meta_(std::move(meta)), status_(meta_.ResolvedStatus()) {}

  void Handle(core::ResponseWriter& w, core::Request& r) override {
    auto decoded = core::validation::DecodeRequest<Request>(r);
    if (!decoded) return core::RespondError(w, r, decoded.error());
    // The body's bytes are in the record now: a large text is held once, not twice, while the use case runs.
    std::string().swap(r.body);
    typename Request::Input input = toInput(std::move(*decoded));
    if constexpr (requires { input.CallerOwnerID; }) input.CallerOwnerID = r.headers.Get(OwnerHeader);
    auto out = handler_->Execute(r.ctx, input);
    if (!out) return core::RespondError(w, r, out.error());
    if constexpr (base::json::Record<std::remove_cvref_t<decltype(*out)>>) {
      if (status_ != 204) return core::RespondJSON(w, status_, *out);
    }
    core::RespondJSON(w, status_);
  }

  core::ControllerMetadata Metadata() const override { return meta_; }

 private:
  static typename Request::Input toInput(Request&& req) {
    if constexpr (requires { req.ToInput(); }) {
      return req.ToInput();
    } else {
      return static_cast<typename Request::Input&&>(req);
    }
  }

  std::shared_ptr<Handler> handler_;
  core::ControllerMetadata meta_;
  int status_;
};

// The route record as every channel controller fills it: one tag by context, no middlewares of its own, not public.
template <class Request, class Output>
core::ControllerMetadata RouteOf(std::string operation, std::string context, std::string method, std::string path,
                                 int status, std::string description, std::vector<core::ErrorCode> errors) {
  core::ControllerMetadata m;
  m.Context = context;
  m.Path = std::move(path);
  m.Method = std::move(method);
  m.Description = std::move(description);
  m.Tags = {context == "channel" ? "Channel" : "Messaging"};
  m.Public = false;
  m.Request = core::DocOf<Request>();
  if constexpr (base::json::Record<Output>) m.Response = core::DocOf<Output>();
  m.Status = status;
  m.Errors = std::move(errors);
  m.OperationID = std::move(operation);
  return m;
}

}  // namespace tolm::gateway::channel::controllers
