#include "testkit/pellix/media_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "testkit/pellix/tls_server_conn.h"
#include "testkit/test_ca.h"

namespace testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Stream = TlsServerConn;

// What a connection keeps between its requests.
struct Session {
  Stream& tls;
  uint64_t number;  // the connection's, in accept order
  boost::beast::flat_buffer buffer;
  // Bodies move through it in pieces: blobs run to hundreds of megabytes. A piece holds many TLS records, and stays
  // small enough that writing the last one to the blob's file, which the client waits for, is short. Made once per
  // connection, so a request costs no fresh pages.
  std::vector<char> piece;
};

struct MediaHost::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;  // accepts; every connection is served by a thread of its own
  std::filesystem::path dir;

  std::mutex conn_mu;  // guards conns, open_fds and accepted
  std::vector<std::thread> conns;
  uint64_t accepted = 0;
  std::set<int> open_fds;  // sockets of live connections: shut down when the host goes, so their threads end

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::string> files;  // path -> file holding its blob
  std::map<std::string, std::deque<Fault>> scripts;
  std::vector<Request> requests;
  std::vector<std::string> stored;
  int upload_status = 200;
  std::function<void(const Request&)> on_request;
  uint64_t next = 0;
  bool released = false;  // held answers go on (set by Release and by the host going away)
  std::condition_variable release_cv;

  static constexpr size_t kPiece = 256 * 1024;

  std::string Hostname() const { return "localhost:" + std::to_string(acceptor.local_endpoint().port()); }

  std::string NewFile() {
    std::lock_guard lock(mu);
    return (dir / ("blob" + std::to_string(next++))).string();
  }

  static void WriteAll(Stream& s, std::string_view data, boost::system::error_code& ec) {
    s.WriteAll(data.data(), data.size(), ec);
  }

  static std::string ConnectionHeader(bool keep) { return keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n"; }

  static void Answer(Stream& s, int status, const std::string& body, const std::string& extra, bool keep,
                     boost::system::error_code& ec) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n" + ConnectionHeader(keep) + extra + "\r\n";
    WriteAll(s, head + body, ec);
    if (!ec) s.Flush(ec);
  }

  // A body cut short can only end with the connection; every other answer lets a willing client keep it.
  static bool KeepsConnection(const Fault& f, bool client_keeps) { return client_keeps && !f.cut_after; }

  // The stored blob straight from its file into the TLS stream; the whole answer leaves with one flush at its end.
  static void ServeFile(Session& session, const std::string& file, const Fault& f, bool keep,
                        boost::system::error_code& ec) {
    Stream& s = session.tls;
    base::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string head = f.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + ConnectionHeader(keep) + "\r\n"
                                 : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n" +
                                       ConnectionHeader(keep) + "\r\n";
    WriteAll(s, head, ec);
    uint64_t limit = f.cut_after ? std::min(*f.cut_after, size) : size;
    std::vector<char>& buf = session.piece;
    uint64_t off = 0;
    while (!ec && off < limit) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - off));
      ssize_t got = ::pread(in.get(), buf.data(), want, static_cast<off_t>(off));
      if (got <= 0) {
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
        return;
      }
      const size_t n = static_cast<size_t>(got);
      if (f.flip && *f.flip >= off && *f.flip < off + n) buf[*f.flip - off] = static_cast<char>(~buf[*f.flip - off]);
      if (f.chunked) WriteAll(s, fmt::format("{:x}\r\n", n), ec);
      WriteAll(s, std::string_view(buf.data(), n), ec);
      if (f.chunked) WriteAll(s, "\r\n", ec);
      off += n;
    }
    if (f.chunked && !f.cut_after) WriteAll(s, "0\r\n\r\n", ec);
    if (!ec) s.Flush(ec);
    if (!ec && f.cut_after && f.before_cut) f.before_cut();
  }

  static bool WriteFile(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // An upload's body into `file`: what came with the header, then the rest in large pieces, one file write each.
  // A body of no announced length goes through the parser.
  static void ReadBody(Session& session, http::request_parser<http::empty_body>& hp, const std::string& file,
                       boost::system::error_code& ec) {
    boost::beast::flat_buffer& buffer = session.buffer;
    if (!hp.content_length()) {
      http::request_parser<http::file_body> fp(std::move(hp));
      fp.body_limit(boost::none);
      fp.get().body().open(file.c_str(), boost::beast::file_mode::write, ec);
      if (ec) return;
      http::read(session.tls, buffer, fp, ec);
      return;
    }
    base::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const auto io_error = boost::system::errc::make_error_code(boost::system::errc::io_error);
    if (!out) {
      ec = io_error;
      return;
    }
    uint64_t left = *hp.content_length();
    const size_t early = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
    if (!WriteFile(out.get(), static_cast<const char*>(buffer.data().data()), early)) {
      ec = io_error;
      return;
    }
    buffer.consume(early);
    left -= early;
    std::vector<char>& piece = session.piece;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), left));
      size_t got = asio::read(session.tls, asio::buffer(piece.data(), want), ec);
      if (!WriteFile(out.get(), piece.data(), got) && !ec) ec = io_error;
      left -= got;
      if (ec) return;
    }
  }

  // Serves one request; false when the connection ends with it.
  bool HandleOne(Session& session) {
    Stream& s = session.tls;
    boost::system::error_code ec;
    http::request_parser<http::empty_body> hp;
    hp.body_limit(boost::none);
    http::read_header(s, session.buffer, hp, ec);
    if (ec) return false;
    const auto& hreq = hp.get();
    const bool client_keeps = hreq.keep_alive();
    Request rec;
    rec.connection = session.number;
    rec.method = std::string(hreq.method_string());
    rec.target = std::string(hreq.target());
    for (const auto& field : hreq) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers[name] = std::string(field.value());
    }
    const std::string path = rec.target.substr(0, rec.target.find('?'));
    const bool post = hreq.method() == http::verb::post;
    const bool del = hreq.method() == http::verb::delete_;
    const bool get = hreq.method() == http::verb::get;
    std::string body_file;
    if (post) {
      body_file = NewFile();
      ReadBody(session, hp, body_file, ec);
      if (ec) return false;
      rec.body_size = std::filesystem::file_size(body_file);
    }
    std::optional<Fault> fault;
    std::string file;
    int upload_answer = 200;
    std::string blob_path;
    std::function<void(const Request&)> observe;
    {
      std::lock_guard lock(mu);
      observe = on_request;
    }
    if (observe) observe(rec);  // before the request has any effect
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
      if (auto it = scripts.find(path); it != scripts.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.pop_front();
      }
      if (auto it = files.find(path); it != files.end()) file = it->second;
      upload_answer = upload_status;
      if (!body_file.empty() && upload_answer == 200 && (!fault || fault->status == 200)) {
        blob_path = "/o1/v/t62/m" + std::to_string(stored.size() + 1);
        files[blob_path] = body_file;
        stored.push_back(blob_path);
      }
    }
    const Fault played = fault.value_or(Fault{});
    if (played.held) {
      std::unique_lock lock(mu);
      release_cv.wait(lock, [&] { return released; });
    }
    const bool keep = KeepsConnection(played, client_keeps);
    if (played.status != 200) {
      std::string extra = played.retry_after.empty() ? "" : "Retry-After: " + played.retry_after + "\r\n";
      Answer(s, played.status, "scripted", extra, keep, ec);
    } else if (post) {
      if (upload_answer != 200) {
        Answer(s, upload_answer, "", "", keep, ec);
      } else {
        std::string n = blob_path.substr(blob_path.rfind('m') + 1);
        std::string json = R"({"url":"https://)" + Hostname() + blob_path + R"(?ccb=11-4","direct_path":")" +
                           blob_path + R"(?ccb=11-4&oh=x","handle":"h)" + n + R"(","object_id":")" + n +
                           R"(","extra":{"a":1}})";
        Answer(s, 200, json, "", keep, ec);
      }
    } else if (del) {
      Answer(s, 204, "", "", keep, ec);
    } else if (get && !file.empty()) {
      ServeFile(session, file, played, keep, ec);
    } else {
      Answer(s, 404, "not found", "", keep, ec);
    }
    return !ec && keep;
  }

  void Connection(tcp::socket socket, uint64_t number) {
    // A client that hangs up while an answer is written makes the write fail here, not the process end.
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    const int fd = socket.native_handle();
    {
      Stream stream(tls.native_handle(), fd);
      boost::system::error_code ec;
      stream.Handshake(ec);
      if (!ec) {
        Session session{.tls = stream, .number = number, .buffer = {}, .piece = std::vector<char>(kPiece)};
        while (HandleOne(session)) {
        }
        stream.Shutdown();
      }
      // Off the list before the socket closes, so that a shutdown from the destructor never hits a reused number.
      std::lock_guard lock(conn_mu);
      open_fds.erase(fd);
    }
  }

  void Serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;  // closed
      // Small answers and the last piece of a body leave at once instead of waiting for the client's ACK.
      socket.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(conn_mu);
      open_fds.insert(socket.native_handle());
      conns.emplace_back([this, s = std::move(socket), n = ++accepted]() mutable { Connection(std::move(s), n); });
    }
  }
};

MediaHost::MediaHost() : impl_(std::make_unique<Impl>()) {
  const TestCertificates& certs = TestCA();
  impl_->tls.use_certificate_chain(asio::buffer(certs.server_cert_pem));
  impl_->tls.use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
  // Blobs are kept in memory-backed files where the system has them: a host's store is no part of what a client's
  // transfer costs, and hundreds of megabytes of blobs then take no disk.
  std::error_code shm_ec;
  const bool shm = std::filesystem::is_directory("/dev/shm", shm_ec) && ::access("/dev/shm", W_OK) == 0;
  std::string tmpl = ((shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
                      "media-host-XXXXXX").string();
  impl_->dir = ::mkdtemp(tmpl.data());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->thread = std::thread([this] { impl_->Serve(); });
}

MediaHost::~MediaHost() {
  boost::system::error_code ec;
  Release();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->thread.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(impl_->conn_mu);
    // Kept connections wait for a next request that will not come.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    conns.swap(impl_->conns);
  }
  for (auto& t : conns) t.join();
  impl_->acceptor.close(ec);
  std::filesystem::remove_all(impl_->dir, ec);
}

std::string MediaHost::Hostname() const { return impl_->Hostname(); }

void MediaHost::Put(const std::string& path, pellix::ByteView data) {
  std::string file = impl_->NewFile();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = file;
}

void MediaHost::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->release_cv.notify_all();
}

void MediaHost::Script(const std::string& path, std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::deque<Fault>(faults.begin(), faults.end());
}

void MediaHost::SetOnRequest(std::function<void(const Request&)> observe) {
  std::lock_guard lock(impl_->mu);
  impl_->on_request = std::move(observe);
}

std::vector<MediaHost::Request> MediaHost::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> MediaHost::Stored() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stored;
}

std::optional<pellix::Bytes> MediaHost::Blob(const std::string& path) const {
  std::string file;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->files.find(path);
    if (it == impl_->files.end()) return std::nullopt;
    file = it->second;
  }
  std::ifstream in(file, std::ios::binary);
  return pellix::Bytes(std::istreambuf_iterator<char>(in), {});
}

void MediaHost::Remove(const std::string& path) {
  std::string file;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->files.find(path);
    if (it == impl_->files.end()) return;
    file = it->second;
    impl_->files.erase(it);
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

void MediaHost::SetUploadStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->upload_status = status;
}

}  // namespace testkit
