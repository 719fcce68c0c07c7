#include "testkit/pellix/media_host.h"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "testkit/test_ca.h"

namespace testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

struct MediaHost::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::filesystem::path dir;

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::string> files;  // path -> file holding its blob
  std::map<std::string, std::deque<Fault>> scripts;
  std::vector<Request> requests;
  std::vector<std::string> stored;
  int upload_status = 200;
  uint64_t next = 0;

  std::string Hostname() const { return "localhost:" + std::to_string(acceptor.local_endpoint().port()); }

  std::string NewFile() {
    std::lock_guard lock(mu);
    return (dir / ("blob" + std::to_string(next++))).string();
  }

  static void WriteAll(Stream& s, std::string_view data, boost::system::error_code& ec) {
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
  }

  static void Answer(Stream& s, int status, const std::string& body, const std::string& extra,
                     boost::system::error_code& ec) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n" + extra + "\r\n";
    WriteAll(s, head + body, ec);
  }

  void ServeFile(Stream& s, const std::string& file, const Fault& f, boost::system::error_code& ec) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    uint64_t size = static_cast<uint64_t>(in.tellg());
    in.seekg(0);
    std::string head = f.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                       "\r\nConnection: close\r\n\r\n";
    WriteAll(s, head, ec);
    uint64_t limit = f.cut_after ? std::min(*f.cut_after, size) : size;
    std::vector<char> buf(256 * 1024);
    uint64_t off = 0;
    while (!ec && off < limit) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - off));
      in.read(buf.data(), static_cast<std::streamsize>(n));
      if (f.flip && *f.flip >= off && *f.flip < off + n) buf[*f.flip - off] = static_cast<char>(~buf[*f.flip - off]);
      if (f.chunked) WriteAll(s, fmt::format("{:x}\r\n", n), ec);
      WriteAll(s, std::string_view(buf.data(), n), ec);
      if (f.chunked) WriteAll(s, "\r\n", ec);
      off += n;
    }
    if (f.chunked && !f.cut_after) WriteAll(s, "0\r\n\r\n", ec);
  }

  void HandleOne(Stream& s) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> hp;
    hp.body_limit(boost::none);
    http::read_header(s, buffer, hp, ec);
    if (ec) return;
    const auto& hreq = hp.get();
    Request rec;
    rec.method = std::string(hreq.method_string());
    rec.target = std::string(hreq.target());
    for (const auto& field : hreq) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers[name] = std::string(field.value());
    }
    const std::string path = rec.target.substr(0, rec.target.find('?'));
    std::string body_file;
    if (hreq.method() == http::verb::post) {
      body_file = NewFile();
      http::request_parser<http::file_body> fp(std::move(hp));
      fp.body_limit(boost::none);
      fp.get().body().open(body_file.c_str(), boost::beast::file_mode::write, ec);
      if (ec) return;
      http::read(s, buffer, fp, ec);
      if (ec) return;
      fp.get().body().close();
      rec.body_size = std::filesystem::file_size(body_file);
    }
    std::optional<Fault> fault;
    std::string file;
    int upload_answer = 200;
    std::string blob_path;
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
    if (fault && fault->status != 200) {
      std::string extra = fault->retry_after.empty() ? "" : "Retry-After: " + fault->retry_after + "\r\n";
      Answer(s, fault->status, "scripted", extra, ec);
    } else if (hreq.method() == http::verb::post) {
      if (upload_answer != 200) {
        Answer(s, upload_answer, "", "", ec);
      } else {
        std::string n = blob_path.substr(blob_path.rfind('m') + 1);
        std::string json = R"({"url":"https://)" + Hostname() + blob_path + R"(?ccb=11-4","direct_path":")" +
                           blob_path + R"(?ccb=11-4&oh=x","handle":"h)" + n + R"(","object_id":")" + n +
                           R"(","extra":{"a":1}})";
        Answer(s, 200, json, "", ec);
      }
    } else if (hreq.method() == http::verb::delete_) {
      Answer(s, 204, "", "", ec);
    } else if (hreq.method() == http::verb::get && !file.empty()) {
      ServeFile(s, file, fault.value_or(Fault{}), ec);
    } else {
      Answer(s, 404, "not found", "", ec);
    }
    s.shutdown(ec);
  }

  void Serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;  // closed
      Stream stream(std::move(socket), tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      HandleOne(stream);
    }
  }
};

MediaHost::MediaHost() : impl_(std::make_unique<Impl>()) {
  const TestCertificates& certs = TestCA();
  impl_->tls.use_certificate_chain(asio::buffer(certs.server_cert_pem));
  impl_->tls.use_private_key(asio::buffer(certs.server_key_pem), asio::ssl::context::pem);
  std::string tmpl = (std::filesystem::temp_directory_path() / "media-host-XXXXXX").string();
  impl_->dir = ::mkdtemp(tmpl.data());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->thread = std::thread([this] { impl_->Serve(); });
}

MediaHost::~MediaHost() {
  boost::system::error_code ec;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->thread.join();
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

void MediaHost::Script(const std::string& path, std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::deque<Fault>(faults.begin(), faults.end());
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

void MediaHost::SetUploadStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->upload_status = status;
}

}  // namespace testkit
