#include "pellix/client.h"

#include <cstdlib>
#include <exception>
#include <set>

#include "base/executor.h"
#include "base/log/logger.h"
#include "base/programming_error.h"
#include "base/task_group.h"
#include "base/throw_trace.h"
#include "pellix/appstate/app_state_sync.h"
#include "pellix/call/calls.h"
#include "pellix/delivery/receipts.h"
#include "pellix/delivery/recent_messages.h"
#include "pellix/delivery/retry_limits.h"
#include "pellix/delivery/retry_request.h"
#include "pellix/delivery/retry_resend.h"
#include "pellix/groups/groups.h"
#include "pellix/handler_worker.h"
#include "pellix/media/media.h"
#include "pellix/msgsecret/message_secrets.h"
#include "pellix/newsletter/newsletters.h"
#include "pellix/notification/device_notifications.h"
#include "pellix/notification/newsletter_notifications.h"
#include "pellix/notification/notifications.h"
#include "pellix/pair/pairing.h"
#include "pellix/receive/receiver.h"
#include "pellix/send/messenger_sender.h"
#include "pellix/send/privacy_settings.h"
#include "pellix/send/sender.h"
#include "pellix/signal_state.h"
#include "pellix/socket/noise_socket.h"
#include "pellix/tctoken/privacy_tokens.h"
#include "pellix/usync/users.h"

namespace pellix {

namespace {
// Ids are unique across every client of the process; the first one issued is 1.
std::atomic<uint32_t> nextHandlerID{0};

}  // namespace

const binary::Node& xmlStreamEndNode() {
  static const binary::Node node{"xmlstreamend", {}, {}};
  return node;
}

// When the caller lets go of its last reference, the client's work is stopped and joined here, on the caller's
// thread: a task that happened to hold the client at that moment would otherwise be the one to destroy it, on a
// thread that then runs on in freed memory. Every thread of the client holds it only for a moment and is joined
// here, so the owner is the last to let go. An owner that lets go inside one of the client's event handlers is on
// one of the client's threads, which can neither join itself nor outlive the client: a task of the process's
// endings group, which the process joins at its stop, ends it then.
struct Client::Owner {
  std::shared_ptr<Client> client;
  ~Owner() {
    if (!client) return;
    if (client->handlerCalls_.HereNow()) {
      base::TaskGroup& endings = *client->endings_;
      auto log = client->Log;
      auto held = std::make_shared<std::shared_ptr<Client>>(std::move(client));
      if (!endings.Go("end client", [held](const base::Context&) {
            (*held)->shutdown();
            held->reset();
          })) {
        // The process is past its stop: nothing may end the client any more, so it is kept, never ended here.
        base::ProgrammingError("a client was let go of inside its own event handler after the endings stopped");
        log->Errorf("Client let go of inside its own event handler after the process stopped; it is not ended");
        (void)new std::shared_ptr<Client>(std::move(*held));
      }
      return;
    }
    client->shutdown();
  }
};

std::shared_ptr<Client> Client::NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr logger,
                                          base::TaskGroup& endings) {
  std::shared_ptr<Client> cli(new Client());
  cli->endings_ = &endings;
  cli->Log = logger ? std::move(logger) : log::Noop();
  Bytes id = RandomBytes(2);
  cli->uniqueID = std::to_string(id[0]) + "." + std::to_string(id[1]) + "-";
  {
    auto transport = http::CloneDefaultTransport();
    cli->mediaHTTP = std::make_shared<http::Client>(transport);
    cli->websocketHTTP = std::make_shared<http::Client>(transport);
    cli->preLoginHTTP = std::make_shared<http::Client>(transport);
  }
  cli->recvLog = cli->Log->Sub("Recv");
  cli->sendLog = cli->Log->Sub("Send");
  cli->Store = std::move(device);
  cli->signalState_ = std::make_unique<SignalState>(cli->Store);
  cli->BackgroundEventCtx = base::Context::Background();
  cli->paired = cli->Store && cli->Store->GetID().has_value();
  cli->tasks_ = std::make_unique<base::Executor>(base::Executor::Options{.max_threads = 8});
  cli->lifecycleEvents_ = std::make_unique<base::Strand>(*cli->tasks_);
  cli->handlers_ = std::make_unique<HandlerWorker>();
  cli->loops_ = std::make_unique<base::TaskGroup>();
  // Every feature registers its node handlers here, and only here.
  cli->registerConnectionHandlers();
  cli->buildFeatures();
  auto owner = std::make_shared<Owner>();
  owner->client = std::move(cli);
  Client* client = owner->client.get();
  return std::shared_ptr<Client>(std::move(owner), client);
}

Client::~Client() {
  shutdown();
  loops_.reset();
  handlers_.reset();
  lifecycleEvents_.reset();
  tasks_.reset();
}

void Client::shutdown() {
  // Nothing may call back into a client that is going away: wait out the socket's callbacks and refuse later ones,
  // end the connection (which ends its loops), then stop the workers. Each step may run twice (the owner's release,
  // then the destructor) and, on one of the client's own threads, skips waiting for that thread.
  {
    std::unique_lock lock(callbacks_->mu);
    callbacks_->alive = false;
  }
  closing_.Close();
  expectedDisconnect.Set();
  std::shared_ptr<socket::NoiseSocket> ns;
  {
    std::unique_lock lock(socketLock);
    ns = std::exchange(socket_, nullptr);
  }
  if (ns) ns->Stop(true, false);
  // As a disconnect does: a task waiting for an answer would otherwise hold the stop below until its time-out. The
  // socket is gone first, so no request registered after this can be sent.
  clearResponseWaiters(xmlStreamEndNode());
  loops_->Stop();
  handlers_->Stop();
  // The history loop answers the chunks it worked off, and so holds the client for a moment: it ends while the
  // owner still holds the client, so that the owner, never the loop, is the last to let go.
  if (receiver_) receiver_->historySync().Stop();
  // A QR emitter posts to the workers below until it ends; left to the pairing's own end, it would outlive them.
  if (pair_) pair_->StopQREmitters();
  // Requests to the phone still waiting hold tasks; they end now instead of after their delay.
  if (retryRequests_) retryRequests_->clearDelayedMessageRequests();
  tasks_->Stop();
}

bool Client::registerNodeHandler(std::string tag, NodeHandler handler) {
  if (nodeHandlersFrozen.load()) {
    Log->Errorf("Node handler for {} registered after connecting, ignoring it", tag);
    return false;
  }
  return nodeHandlers.emplace(std::move(tag), std::move(handler)).second;
}

bool Client::runClientTask(std::function<void(Client&)> fn) {
  return tasks_->Post([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

bool Client::runTask(std::function<void(Core&)> fn) {
  return runClientTask([fn = std::move(fn)](Client& self) { fn(self); });
}

void Client::dispatchLifecycleEvent(events::Event evt) {
  lifecycleEvents_->Post([weak = weak_from_this(), evt = std::move(evt)] {
    if (auto self = weak.lock()) self->dispatchEvent(evt);
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandler handler) {
  uint32_t id = ++nextHandlerID;
  std::lock_guard lock(eventHandlersLock);
  auto next = std::make_shared<HandlerList>(*eventHandlers);
  next->push_back({std::move(handler), id});
  eventHandlers = std::move(next);
  return id;
}

uint32_t Client::AddEventHandler(std::function<void(const events::Event&)> handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const events::Event& e) {
    h(e);
    return true;
  });
}

bool Client::RemoveEventHandler(uint32_t id) {
  std::lock_guard lock(eventHandlersLock);
  for (auto it = eventHandlers->begin(); it != eventHandlers->end(); ++it) {
    if (it->id == id) {
      auto next = std::make_shared<HandlerList>(*eventHandlers);
      next->erase(next->begin() + (it - eventHandlers->begin()));
      eventHandlers = std::move(next);
      return true;
    }
  }
  return false;
}

void Client::RemoveEventHandlers() {
  std::lock_guard lock(eventHandlersLock);
  eventHandlers = std::make_shared<HandlerList>();
}

bool Client::dispatchEvent(const events::Event& evt) {
  std::shared_ptr<const HandlerList> handlers;
  {
    std::lock_guard lock(eventHandlersLock);
    handlers = eventHandlers;
  }
  // Counted, so that an owner letting go inside a handler is known to be on one of the client's threads.
  auto visit = handlerCalls_.Enter();
  // A handler that throws has not handled the event: the dispatch counts as failed, so the stanza is not acked.
  // The throws are kept while the handlers run, so that a panic is logged with the stack it was thrown from.
  const base::ThrowTraces throws;
  try {
    for (const auto& h : *handlers) {
      if (!h.fn(evt)) return true;
    }
  } catch (const std::exception& e) {
    Log->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.TypeName(), e.what(), throws.PanicStack());
    return true;
  } catch (...) {
    Log->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.TypeName(), "unknown exception",
                throws.PanicStack());
    return true;
  }
  return false;
}

namespace {
// Tags whose content is a token or pairing secret: debug logs show that the node was there, never what it held.
bool SecretTag(std::string_view tag) {
  static const auto& kTags = *new std::set<std::string, std::less<>>{
      "tctoken",           "cstoken",           "token",
      "privacy_token",     "ref",               "adv_secret",
      "companion_nonce",   "companion_server_auth_key_pub",
      "companion_identity_public",              "primary_identity_pub",
      "passkey_request_options",                "passkey_prologue",
      "webauthn_assertion", "challenge",        "link_code_pairing_ref",
  };  // never destroyed: tasks may still log while the process exits
  return kTags.contains(tag) || tag.starts_with("link_code_pairing_");
}

binary::Node Redacted(const binary::Node& node) {
  binary::Node out{node.Tag, node.Attrs, {}};
  // The media hosts' authorisation rides in an attribute.
  if (node.Tag == "media_conn" && out.Attrs.contains("auth")) out.Attrs["auth"] = std::string("<redacted>");
  if (SecretTag(node.Tag)) {
    if (!std::holds_alternative<std::monostate>(node.Content)) out.Content = std::string("<redacted>");
    return out;
  }
  if (const auto* children = std::get_if<binary::NodeList>(&node.Content)) {
    binary::NodeList copy;
    copy.reserve(children->size());
    for (const auto& c : *children) copy.push_back(Redacted(c));
    out.Content = std::move(copy);
  } else {
    out.Content = node.Content;
  }
  return out;
}
}  // namespace

std::string Client::logNode(const binary::Node& node) const { return Redacted(node).String(); }

void Client::StoreLIDPNMapping(const base::Context& ctx, const types::JID& first, const types::JID& second) {
  types::JID lid, pn;
  if (first.Server == types::HiddenUserServer && second.Server == types::DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == types::DefaultUserServer && second.Server == types::HiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  if (!Store || !Store->LIDs) return;
  if (auto s = Store->LIDs->PutLIDMapping(ctx, lid, pn); !s) {
    Log->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid.String(), pn.String(), s.error().Text());
  }
}

std::string Client::getUnifiedSessionID() const {
  using namespace std::chrono;
  auto now = system_clock::now() + nanoseconds(serverTimeOffset.load()) + hours(72);
  int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  constexpr int64_t kWeek = 7LL * 24 * 3600 * 1000;
  return std::to_string(((ms % kWeek) + kWeek) % kWeek);
}

void Client::sendUnifiedSession() {
  binary::Node node{"ib", {}, binary::NodeList{binary::Node{"unified_session", {{"id", getUnifiedSessionID()}}, {}}}};
  if (auto s = sendNode(BackgroundEventCtx, node); !s) {
    Log->Debugf("Failed to send unified_session telemetry: {}", s.error().Text());
  }
}

base::Time Client::LastSuccessfulConnect() const {
  std::lock_guard g(lastSuccessLock);
  return lastSuccessfulConnect;
}

}  // namespace pellix
