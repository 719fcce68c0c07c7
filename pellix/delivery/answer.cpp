/*
 * Counts down the work an answer waits for, and builds the answer value itself. Take opens a part,
 * settleOne closes one, and the callback given to OnSettled fires once when the count reaches
 * zero. The chained builder methods consume the Answer they are called on, so only the returned
 * value is to be used afterwards.
 */
#include "pellix/delivery/answer.h"

namespace pellix::delivery {

// Runs when the last copy of a Part is gone, so nothing else can reach the slot and no lock is
// needed. After a Settle, gate is null and nothing is counted twice.
AnswerGate::Part::Slot::~Slot() {
  if (gate) gate->settleOne(false, {});
}

void AnswerGate::Part::Settle(bool ok, std::function<void()> after_answered) const {
  if (!slot_) {
    // A part no answer waits for (taken from no gate): nothing is held, so what follows runs now.
    if (ok && after_answered) after_answered();
    return;
  }
  std::shared_ptr<AnswerGate> gate;
  {
    std::lock_guard g(slot_->mu);
    // Moving the pointer out under the lock lets exactly one caller settle, even when copies race.
    gate = std::move(slot_->gate);
  }
  if (gate) gate->settleOne(ok, std::move(after_answered));
}

AnswerGate::Part AnswerGate::Take(const std::shared_ptr<AnswerGate>& gate) {
  {
    std::lock_guard g(gate->mu_);
    ++gate->open_;
  }
  Part part;
  part.slot_ = std::make_shared<Part::Slot>();
  part.slot_->gate = gate;
  return part;
}

void AnswerGate::settleOne(bool ok, std::function<void()> after_answered) {
  Then then;
  std::vector<std::function<void()>> after;
  bool all_ok = false;
  {
    std::lock_guard g(mu_);
    ok_ = ok_ && ok;
    if (after_answered) after_.push_back(std::move(after_answered));
    // With two parts open_ is 3: the parts take it to 1 and OnSettled's own call to 0, in
    // whichever order they come.
    if (--open_ > 0 || !then_) return;
    then = std::move(then_);
    after = std::move(after_);
    all_ok = ok_;
  }
  // Called with mu_ released, so the callback can take its time without blocking the gate.
  then(all_ok, std::move(after));
}

void AnswerGate::OnSettled(Then then) {
  {
    std::lock_guard g(mu_);
    then_ = std::move(then);
  }
  settleOne(true, {});
}

Answer Answer::None() { return Answer(Kind::kNone); }
Answer Answer::Withheld() { return Answer(Kind::kWithheld); }

Answer Answer::Ack(int code) {
  Answer a(Kind::kAck);
  a.code_ = code;
  return a;
}

Answer Answer::Receipt(types::MessageInfo info) {
  Answer a(Kind::kReceipt);
  a.info_ = std::make_shared<const types::MessageInfo>(std::move(info));
  return a;
}

Answer Answer::Retry(types::MessageInfo info, bool include_keys) {
  Answer a(Kind::kRetry);
  a.info_ = std::make_shared<const types::MessageInfo>(std::move(info));
  a.includeKeys_ = include_keys;
  return a;
}

Answer Answer::Handled(types::MessageInfo info) {
  Answer a(Kind::kHandled);
  a.info_ = std::make_shared<const types::MessageInfo>(std::move(info));
  return a;
}

Answer Answer::Unless(bool handler_failed) && {
  // The fresh answer loses every step added so far, then_ included, so steps that must run
  // regardless have to be added after this call.
  if (handler_failed) return Withheld();
  return std::move(*this);
}

Answer Answer::SentFrom(When when) && {
  when_ = when;
  return std::move(*this);
}

Answer Answer::WithProtocolReceipts(std::vector<std::string> types) && {
  for (auto& t : types) protocolReceipts_.push_back(std::move(t));
  return std::move(*this);
}

Answer Answer::First(std::function<bool()> step) && {
  if (step) first_.push_back(std::move(step));
  return std::move(*this);
}

Answer Answer::AfterAnswered(std::function<void()> step) && {
  if (step) after_.push_back(std::move(step));
  return std::move(*this);
}

Answer Answer::Then(std::function<void()> step) && {
  if (step) then_.push_back(std::move(step));
  return std::move(*this);
}

Answer Answer::Until(std::shared_ptr<AnswerGate> gate) && {
  gate_ = std::move(gate);
  return std::move(*this);
}

}  // namespace pellix::delivery
