/*
 * Catches what the wrapped handler throws; the exception's text goes to the log, while the client
 * gets a fixed message.
 */
#include <exception>

#include "base/log/logger.h"
#include "gateway/core/errors/app_error.h"
#include "gateway/core/errors/codes.h"
#include "gateway/core/errors/mapper.h"
#include "gateway/core/middleware/middleware.h"

namespace tolm::gateway::core {

Handler Recovery(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& req) {
    // Declared outside the try block so that both catch branches can fill it and share the logging
    // and the answer below.
    std::string panic;
    try {
      next(w, req);
      return;
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    base::log::Default().Error("panic recovered", {{"panic", panic}, {"path", req.path}, {"method", req.method}});
    MapErrorToHTTP(w, NewBaseError(CodePanic, "internal server error"));
  };
}

}  // namespace tolm::gateway::core
