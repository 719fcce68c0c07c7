/*
 * Times the wrapped handler and logs the request after it returns, taking the status from a
 * recorder placed between the handler and the writer.
 */
#include <chrono>

#include "base/duration.h"
#include "base/log/logger.h"
#include "gateway/core/middleware/middleware.h"
#include "gateway/core/middleware/status_recorder.h"

namespace tolm::gateway::core {

Handler Logging(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& req) {
    const auto start = std::chrono::steady_clock::now();
    // The recorder reports 200 when the handler never calls WriteHeader.
    statusRecorder recorder(w);
    // If next throws, the line below is skipped and the exception travels on to Recovery.
    next(recorder, req);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    base::log::Default().Info("request", {{"method", req.method},
                                          {"path", req.path},
                                          {"status", recorder.status},
                                          {"duration", base::FormatDuration(elapsed)}});
  };
}

}  // namespace tolm::gateway::core
