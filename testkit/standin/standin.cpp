// A stand-in for the shell's local services. Installed under the name of a service (tolm-daemon, tolm-gateway), it
// behaves as the test sets through its environment:
//   STANDIN_LINES / STANDIN_ERR_LINES  lines printed to stdout / stderr at start (separated by line feeds)
//   STANDIN_LINE_COUNT                 that many numbered lines ("line 1", ...) printed to stdout as fast as possible
//   STANDIN_ECHO_ENV                   comma-separated variable names printed as "env NAME=value" (or "env NAME unset"),
//                                      followed by "cwd <working directory>"
//   STANDIN_ECHO_FDS=1                 "fds 0,1,2": the descriptors it was started with, in ascending order
//   STANDIN_EXIT_AFTER_MS, STANDIN_EXIT_CODE   exit by itself after a delay with that code (default 0)
//   STANDIN_STOP                       "obey" (default): exit 0 on the line "supervisor:shutdown", end on SIGTERM;
//                                      "line": the line only (SIGTERM ignored); "ignore": ignore both
//   STANDIN_HEALTH_STATUS, STANDIN_HEALTH_BODY  the health answer (default 200 {"status":"ok","components":{}})
//   STANDIN_READY_AFTER_MS             listen only after this delay
//   STANDIN_FAIL_AFTER_MS              from this long after the start on, answer STANDIN_FAIL_STATUS (default 503)
//                                      with STANDIN_FAIL_BODY (default empty)
//   STANDIN_HEALTH_HANG=1              accept connections but never answer
//   STANDIN_ORPHANED                   "leave" (default): exit once the process named by TOLM_PARENT_PID is no longer
//                                      the parent, as the real services do; "stay": say so on stderr and keep running,
//                                      as a hung service of a crashed shell would
// Each STANDIN_X may also be given as STANDIN_DAEMON_X or STANDIN_GATEWAY_X, which wins for that service.
// The port comes from API_PORT (daemon, path /health) or CHANNEL_PORT (gateway, path /api/health); without one no
// health endpoint is served.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_role;  // "DAEMON" or "GATEWAY"
const auto g_start = std::chrono::steady_clock::now();

const char* Lookup(const char* name) {
  const std::string n(name);
  if (n.starts_with("STANDIN_")) {
    const std::string specific = "STANDIN_" + g_role + "_" + n.substr(8);
    if (const char* v = std::getenv(specific.c_str())) return v;
  }
  return std::getenv(name);
}

std::string Env(const char* name, std::string fallback = "") {
  const char* v = Lookup(name);
  return v ? std::string(v) : fallback;
}

long EnvInt(const char* name, long fallback) {
  const char* v = Lookup(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

void PrintLines(FILE* out, const std::string& text) {
  if (text.empty()) return;
  std::fputs(text.c_str(), out);
  if (text.back() != '\n') std::fputc('\n', out);
  std::fflush(out);
}

const char* Reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void Serve(int port, const std::string& path) {
  std::this_thread::sleep_for(std::chrono::milliseconds(EnvInt("STANDIN_READY_AFTER_MS", 0)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "listen on :%d failed: %s\n", port, std::strerror(errno));
    std::exit(3);
  }
  std::printf("listening on :%d\n", port);
  std::fflush(stdout);
  const long status = EnvInt("STANDIN_HEALTH_STATUS", 200);
  const std::string body = Env("STANDIN_HEALTH_BODY", R"({"status":"ok","components":{}})");
  const bool hang = Env("STANDIN_HEALTH_HANG") == "1";
  const long fail_after = EnvInt("STANDIN_FAIL_AFTER_MS", -1);
  const long fail_status = EnvInt("STANDIN_FAIL_STATUS", 503);
  const std::string fail_body = Env("STANDIN_FAIL_BODY");
  std::vector<int> held;
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (hang) {
      held.push_back(c);
      continue;
    }
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const bool found = request.starts_with("GET " + path + " ");
    const bool failing = fail_after >= 0 && std::chrono::steady_clock::now() >= g_start + std::chrono::milliseconds(fail_after);
    const long code = !found ? 404 : failing ? fail_status : status;
    const std::string answer_body = !found ? "" : failing ? fail_body : body;
    const std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + Reason(code) +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(answer_body.size()) + "\r\nConnection: close\r\n\r\n" + answer_body;
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }
}

// The process named by TOLM_PARENT_PID (a decimal id above 0), or 0 when there is none.
pid_t Supervisor() {
  const char* raw = std::getenv("TOLM_PARENT_PID");
  if (raw == nullptr || *raw == '\0' || std::strspn(raw, "0123456789") != std::strlen(raw)) return 0;
  const long long id = std::strtoll(raw, nullptr, 10);
  return id > 0 && id <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(id) : 0;
}

// The shell that started us is gone once we were handed to another parent or it no longer exists. A service that
// stays on then would hold its port and data lock with nobody left to stop it.
void WatchSupervisor(pid_t supervisor, bool leave) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::getppid() == supervisor && (::kill(supervisor, 0) == 0 || errno == EPERM)) continue;
    if (!leave) {
      std::fprintf(stderr, "supervisor is gone — staying\n");
      std::fflush(stderr);
      return;
    }
    std::fprintf(stderr, "supervisor is gone — shutting down so no port is left held\n");
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(0);
  }
}

// The open descriptors, the listing's own left out.
std::string OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : ",") + std::to_string(fd);
  return text;
}

}  // namespace

int main(int, char** argv) {
  g_role = std::string(argv[0]).ends_with("tolm-gateway") ? "GATEWAY" : "DAEMON";
  // As the real services: a write to the pipe of a shell that is gone is an error, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string stop = Env("STANDIN_STOP", "obey");
  const bool obey = stop != "ignore";
  if (stop != "obey") ::signal(SIGTERM, SIG_IGN);

  if (const std::string names = Env("STANDIN_ECHO_ENV"); !names.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t comma = names.find(',', start);
      const std::string name = names.substr(start, comma - start);
      const char* v = std::getenv(name.c_str());
      if (v) {
        std::printf("env %s=%s\n", name.c_str(), v);
      } else {
        std::printf("env %s unset\n", name.c_str());
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    char cwd[4096];
    std::printf("cwd %s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
    std::fflush(stdout);
  }
  if (Env("STANDIN_ECHO_FDS") == "1") {
    std::printf("fds %s\n", OpenDescriptors().c_str());
    std::fflush(stdout);
  }
  PrintLines(stdout, Env("STANDIN_LINES"));
  PrintLines(stderr, Env("STANDIN_ERR_LINES"));
  if (const long count = EnvInt("STANDIN_LINE_COUNT", 0); count > 0) {
    for (long i = 1; i <= count; ++i) std::printf("line %ld\n", i);
    std::fflush(stdout);
  }

  if (const pid_t supervisor = Supervisor(); supervisor != 0) {
    std::thread(WatchSupervisor, supervisor, Env("STANDIN_ORPHANED", "leave") != "stay").detach();
  }

  const bool gateway = g_role == "GATEWAY";
  const long port = EnvInt(gateway ? "CHANNEL_PORT" : "API_PORT", -1);
  if (port >= 0) std::thread(Serve, static_cast<int>(port), gateway ? "/api/health" : "/health").detach();

  if (const long after = EnvInt("STANDIN_EXIT_AFTER_MS", -1); after >= 0) {
    std::thread([after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      std::fflush(stdout);
      std::_Exit(static_cast<int>(EnvInt("STANDIN_EXIT_CODE", 0)));
    }).detach();
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "supervisor:shutdown" && obey) {
      std::printf("stop line received\n");
      std::fflush(stdout);
      return 0;
    }
  }
  // Input closed: keep running as a service does, until stopped another way.
  for (;;) ::pause();
}
