// The answer a received node gets (a receipt, an ack, a retry receipt, or nothing), as the handling that stored its
// events decided it. Every node handler returns one and only the client sends it, after the handling and from its
// outcome: no node is answered before what it brought is stored, nor when storing it failed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix/types/message.h"

namespace pellix {
class Client;
}  // namespace pellix

namespace pellix::delivery {

// Work that goes on after a node's handler has returned (the resend a retry receipt asks for, a history chunk) and
// that the node's answer waits for. Each piece of it takes a Part and settles it; a Part whose last copy goes
// unsettled counts as failed, so that work which never runs, or ends on a path that forgot it, leaves the node
// unanswered.
class AnswerGate {
 public:
  // A handle that may be copied into tasks; all copies are one part, settled once (later settles do nothing). A
  // default-made part belongs to no gate: nothing waits for it, and its `after_answered` runs when it settles well.
  class Part {
   public:
    // `ok` false withholds the answer. `after_answered` runs once the answer has left (never when it was withheld):
    // what may go only once the service knows, such as the blob a history chunk came in.
    void Settle(bool ok, std::function<void()> after_answered = {}) const;

   private:
    friend class AnswerGate;
    struct Slot {
      ~Slot();
      std::mutex mu;                      // guards gate
      std::shared_ptr<AnswerGate> gate;   // null once settled
    };
    std::shared_ptr<Slot> slot_;
  };

  static std::shared_ptr<AnswerGate> Make() { return std::shared_ptr<AnswerGate>(new AnswerGate()); }
  static Part Take(const std::shared_ptr<AnswerGate>& gate);

 private:
  friend class pellix::Client;
  AnswerGate() = default;
  // Called once, by the client: `then` runs, on the thread that settles the last part (or at once when all have),
  // with whether every part succeeded and what is to run after the answer.
  using Then = std::function<void(bool ok, std::vector<std::function<void()>> after_answered)>;
  void OnSettled(Then then);
  void settleOne(bool ok, std::function<void()> after_answered);

  std::mutex mu_;   // guards the four fields below
  int open_ = 1;    // unsettled parts, plus one until the client has said what follows
  bool ok_ = true;  // no part failed so far
  std::vector<std::function<void()>> after_;
  Then then_;
};

class [[nodiscard]] Answer {
 public:
  // Which task sends it: the handler's own, a task of its own, or the handler's with synchronous acks and a task of
  // its own without them.
  enum class When { kInPlace, kBackground, kBackgroundIfAsync };

  // The node takes no answer (an info query, a stream error, a presence update).
  static Answer None();
  // The handling failed: nothing is sent and the service delivers the node again.
  static Answer Withheld();
  // An ack; a code other than 0 goes in its "error".
  static Answer Ack(int code = 0);
  // The delivery receipt of a handled message.
  static Answer Receipt(types::MessageInfo info);
  // A retry receipt asking the sender for the message again (with the own identity and keys when `include_keys`),
  // then a plain ack.
  static Answer Retry(types::MessageInfo info, bool include_keys);
  // Content handled without the node it came in (handed in through the client's internals): nothing answers a
  // node, but what goes with an answer still goes, on the same terms (protocol receipts, then what follows them).
  static Answer Handled(types::MessageInfo info);

  // This answer, or withheld when an event handler failed.
  Answer Unless(bool handler_failed) &&;
  Answer SentFrom(When when) &&;
  // Protocol receipts to the own account ("hist_sync", "peer_msg"), sent with this answer and only with it.
  Answer WithProtocolReceipts(std::vector<std::string> types) &&;
  // Runs on the answering task before the answer; false withholds it (the decryption is not on the disk yet).
  Answer First(std::function<bool()> step) &&;
  // Runs once the answer has left: what the node's handling keeps only until the service knows.
  Answer AfterAnswered(std::function<void()> step) &&;
  // Held until every part of the gate has settled; withheld when one failed.
  Answer Until(std::shared_ptr<AnswerGate> gate) &&;
  // Runs on the handling's task once the answer is on its way (sent, or handed to the task that sends it), whatever
  // becomes of it: what the answer must precede and what cannot change it, such as an event whose handler's verdict
  // withholds nothing because nothing of the node was stored.
  Answer Then(std::function<void()> step) &&;

  bool IsWithheld() const { return kind_ == Kind::kWithheld; }
  bool IsNone() const { return kind_ == Kind::kNone; }

 private:
  friend class pellix::Client;
  enum class Kind { kNone, kWithheld, kAck, kReceipt, kRetry, kHandled };
  explicit Answer(Kind kind) : kind_(kind) {}

  Kind kind_;
  When when_ = When::kBackgroundIfAsync;
  int code_ = 0;
  std::shared_ptr<const types::MessageInfo> info_;
  bool includeKeys_ = false;
  std::vector<std::string> protocolReceipts_;
  std::vector<std::function<bool()>> first_;
  std::vector<std::function<void()>> after_;
  std::vector<std::function<void()>> then_;
  std::shared_ptr<AnswerGate> gate_;
};

}  // namespace pellix::delivery
