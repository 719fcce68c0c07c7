/*
 * Takes a JSON command from a page, finds who may answer it and sends the answer back as an
 * envelope. Handle checks in a fixed order: the page's origin, the message's shape, the
 * authority's decision on the name, then the lookup. Names starting with "plugin:" go to the
 * registered module commands and the rest to the app handler. Replies pass through Answer, whether
 * they come at once or later.
 */
#include "desktop/framework/command_router.h"

#include <boost/json/parse.hpp>

#include "base/json/writer.h"
#include "base/programming_error.h"

namespace tolm::desktop::framework {

namespace {

// What a responder does with a command's final answer: Resolve and Reject reach the page, NoAnswer does not.
void Answer(const std::function<void(std::string)>& reply, const CommandAnswer& a) {
  if (std::holds_alternative<Later>(a)) {
    return base::ProgrammingError("a command handed Later to its responder, which takes final answers only");
  }
  if (!std::holds_alternative<NoAnswer>(a)) reply(reply_envelope(a));
}

}  // namespace

std::string reply_envelope(const CommandAnswer& answer) {
  // The json text is spliced in as it stands, so it must already be valid JSON: Resolve{"[]"}
  // gives {"ok":true,"value":[]}.
  if (const auto* r = std::get_if<Resolve>(&answer)) return "{\"ok\":true,\"value\":" + r->json + "}";
  if (const auto* r = std::get_if<Reject>(&answer)) return "{\"ok\":false,\"error\":" + r->json + "}";
  return "";
}

Reject reject_text(std::string_view text) { return Reject{base::json::Quoted(text)}; }

CommandRouter::CommandRouter(const config::PermissionAuthority& authority, std::string app_origin)
    : authority_(authority), app_origin_(std::move(app_origin)) {}

// A second command under the same key replaces the first. Handle finds only keys starting with
// "plugin:".
void CommandRouter::AddModuleCommand(std::string key, ModuleCommand command) {
  modules_.insert_or_assign(std::move(key), std::move(command));
}

bool CommandRouter::IsAppPage(std::string_view url) const {
  return url.starts_with(app_origin_) && url.size() > app_origin_.size() && url[app_origin_.size()] == '/';
}

void CommandRouter::Handle(std::string_view message, std::string_view window, std::string_view page_url,
                           std::function<void(std::string)> reply) const {
  auto answer = [&](const CommandAnswer& a) { Answer(reply, a); };
  // Pages of any other origin never reach the shell, whatever they name.
  if (!IsAppPage(page_url)) return answer(reject_text("commands are accepted only from the app's own pages"));

  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(message, ec);
  const boost::json::object* obj = ec ? nullptr : parsed.if_object();
  const boost::json::value* cmd = obj ? obj->if_contains("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) return answer(reject_text("invalid command message"));
  const std::string name(cmd->as_string());
  static const boost::json::value kNoArgs = boost::json::object();
  const boost::json::value* args = obj->if_contains("args");
  const CommandCall call{name, args && args->is_object() ? *args : kNoArgs, window};

  // Asked before the lookup, so a refused name gets the same refusal whether or not it is
  // registered.
  if (auto allowed = authority_.Decide(name, {window, window, std::nullopt}); !allowed) {
    return answer(reject_text(allowed.error().Text()));
  }
  if (name.starts_with("plugin:")) {
    auto it = modules_.find(name);
    if (it == modules_.end()) return answer(reject_text("Command " + name + " not found"));
    // The responder owns a copy of reply because it may run after Handle has returned.
    it->second(call, [reply](CommandAnswer a) { Answer(reply, a); });
    return;
  }
  std::optional<CommandAnswer> handled = app_handler_ ? app_handler_(call) : std::nullopt;
  if (!handled) return answer(reject_text("Command " + name + " not found"));
  if (auto* later = std::get_if<Later>(&*handled)) {
    return later->start([reply](CommandAnswer a) { Answer(reply, a); });
  }
  answer(*handled);
}

}  // namespace tolm::desktop::framework
