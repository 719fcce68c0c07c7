// A route of the scripted service that answers the client's media-connection query with one host.
#pragma once

#include <string>

#include "testkit/pellix/scripted_service.h"

namespace testkit {

inline void ServeMediaConn(ScriptedService& service, std::string hostname) {
  service.Route({"w:m", "set", "media_conn"}, [hostname = std::move(hostname)](ScriptedSession& s,
                                                                              const pellix::binary::Node& n) {
    s.Send(ScriptedService::Result(
        n, pellix::binary::NodeList{pellix::binary::Node{
               "media_conn",
               {{"auth", std::string("AUTH")}, {"ttl", std::string("3600")}, {"auth_ttl", std::string("21600")},
                {"max_buckets", std::string("12")}},
               pellix::binary::NodeList{pellix::binary::Node{"host", {{"hostname", hostname}}, {}}}}}));
  });
}

}  // namespace testkit
