#include "base/sqlite/held.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace base::sqlite {

namespace {

// The transactions this thread began, oldest first; an entry ended from another thread is dropped at the next look.
thread_local std::vector<std::shared_ptr<detail::TxMark>> t_txs;
// The locks of ours this thread holds, in the order taken (the same lock twice when held shared twice).
thread_local std::vector<const char*> t_locks;

std::string NameOf(const std::source_location& at) {
  std::string_view file = at.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string_view function = at.function_name();
  // "R ns::Type::name(args) [with ...]": keep the qualified name alone.
  if (auto paren = function.find('('); paren != std::string_view::npos) function = function.substr(0, paren);
  if (auto space = function.rfind(' '); space != std::string_view::npos) function.remove_prefix(space + 1);
  return "transaction begun in " + std::string(function) + " (" + std::string(file) + ":" +
         std::to_string(at.line()) + ")";
}

}  // namespace

HeldTx::HeldTx(const std::source_location& begunAt) : mark_(std::make_shared<detail::TxMark>()) {
  mark_->name = NameOf(begunAt);
  t_txs.push_back(mark_);
}

void HeldTx::End() {
  if (!mark_) return;
  mark_->open.store(false, std::memory_order_release);
  std::erase(t_txs, mark_);  // a no-op on a thread other than the one that began it
  mark_.reset();
}

const std::string* TxHeldByThisThread() {
  std::erase_if(t_txs, [](const auto& m) { return !m->open.load(std::memory_order_acquire); });
  return t_txs.empty() ? nullptr : &t_txs.front()->name;
}

const char* LockHeldByThisThread() { return t_locks.empty() ? nullptr : t_locks.front(); }

void NoteLockTaken(const char* name) { t_locks.push_back(name); }

void NoteLockReleased(const char* name) {
  if (auto it = std::find(t_locks.rbegin(), t_locks.rend(), name); it != t_locks.rend()) {
    t_locks.erase(std::next(it).base());
  }
}

}  // namespace base::sqlite
