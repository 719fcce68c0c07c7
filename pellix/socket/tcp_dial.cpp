/*
 * Connects TCP sockets and does blocking-style reads and writes that a context can interrupt. The
 * descriptors are non-blocking: an operation is tried first, and only when the kernel has no data
 * or room does it go through FdStream::Wait, which polls the socket together with an eventfd that
 * the context's end makes readable. DialTCP uses the same Wait for pending connects, trying the
 * resolved addresses in turn under one shared timeout.
 */
#include "pellix/socket/tcp_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "pellix/socket/errors.h"

namespace pellix::socket {

namespace {

base::Error NetFailure(std::string_view what, std::string_view detail) {
  return base::Error::With(NetworkError{}, fmt::format("{}: {}", what, detail));
}

base::Error Errno(std::string_view what, int err) { return NetFailure(what, std::strerror(err)); }

// Milliseconds poll may wait before `deadline`, at least 0.
int PollBudget(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than a millisecond left gives 0 and poll returns at once.
  // The cap keeps a distant deadline within poll's int.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
}

// Zero or less leaves keep-alive at the system's settings. Otherwise one value serves as both the
// idle time and the probe interval; a failing option does not fail the dial.
void SetKeepAlive(int fd, std::chrono::seconds interval) {
  if (interval.count() <= 0) return;
  int on = 1;
  int secs = static_cast<int>(interval.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

// Borrows the descriptor without closing it, and leaves it non-blocking even after the stream is
// gone.
FdStream::FdStream(int fd, const base::Context& ctx) : fd_(fd), ctx_(ctx), wake_(::eventfd(0, EFD_CLOEXEC)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (wake_) {
    done_ = ctx_.OnDone([fd = wake_.get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }
}

// The callback holds the bare number of the eventfd, so it is released before the member wake_
// closes it.
FdStream::~FdStream() { done_.Release(); }

base::Status FdStream::Wait(short events) {
  if (!wake_) return base::Fail(Errno("eventfd", errno));
  for (;;) {
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    // The eventfd is never drained: once the context has ended, it stays readable and a later poll
    // cannot sleep through it.
    pollfd fds[2] = {{fd_, events, 0}, {wake_.get(), POLLIN, 0}};
    auto deadline = ctx_.Deadline();
    int rc = ::poll(fds, 2, deadline ? PollBudget(*deadline) : -1);
    // The loop works out the budget afresh, so signals do not extend the deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::Fail(Errno("poll", errno));
    // Asked before the timeout check, so that a context ending during the poll is reported with
    // its own error.
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    if (rc == 0) return base::Fail(NetFailure("dial tcp", "i/o timeout"));
    // An error or hang-up counts as ready too; the caller's next call on the socket then gets the
    // actual cause.
    if (fds[0].revents != 0) return base::Ok();
  }
}

base::Status FdStream::WriteAll(ByteView data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto s = Wait(POLLOUT); !s) return s;
      continue;
    }
    return base::Fail(Errno("write", errno));
  }
  return base::Ok();
}

base::Status FdStream::ReadExact(std::span<uint8_t> out) {
  while (!out.empty()) {
    // Asks for no more than is still missing, so bytes behind the requested ones stay in the
    // socket for the next reader.
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n > 0) {
      out = out.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return base::Fail(NetFailure("read", "unexpected EOF"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = Wait(POLLIN); !s) return s;
      continue;
    }
    return base::Fail(Errno("read", errno));
  }
  return base::Ok();
}

base::Result<base::UniqueFd> DialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                                     const TCPDialOptions& options) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  // The clock starts before the lookup, so time spent resolving is taken from what the connects
  // may use.
  auto [dial_ctx, cancel] = ctx.WithTimeout(options.connect_timeout);
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_on_return{cancel};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Fail(NetFailure(fmt::format("dial tcp: lookup {}", host), ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  // Returned as it is only when there is no address to try; otherwise the error of the last
  // attempt replaces it.
  base::Error last = NetFailure("dial tcp", "no address");
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = Errno("dial tcp: socket", errno);
      continue;
    }
    // On a non-blocking socket EINPROGRESS is the normal answer: the connect goes on and Wait
    // picks it up.
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Errno(fmt::format("dial tcp {}:{}", host, port), errno);
      continue;
    }
    FdStream stream(fd.get(), dial_ctx);
    if (auto s = stream.Wait(POLLOUT); !s) {
      // Only the caller's own context ends the dial here. When just the shared timeout has run
      // out, the error is kept and the remaining addresses fail quickly in the same way.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      last = s.error();
      continue;
    }
    // Writable means only that the connect has finished. SO_ERROR tells how: 0 for success, else
    // the errno of the failure, such as a refused connection.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = Errno(fmt::format("dial tcp {}:{}", host, port), err);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetKeepAlive(fd.get(), options.keep_alive);
    // Ownership passes to the caller; on the `continue` paths the UniqueFd closes the socket
    // before the next address is tried.
    return fd;
  }
  return base::Fail(last);
}

}  // namespace pellix::socket
