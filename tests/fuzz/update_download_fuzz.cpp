// The update download as bytes arrive from a server that may be anyone's: the package's size cap
// checked against the announced length and against the pieces as they come, and the prehashed
// signature check over whatever bytes arrived. A loopback HTTPS server of this target answers each
// input with the status, length header and body pieces it describes, through the real client.
// Only a body within the cap is ever handed out, whole and as sent; a signature verifies the
// package it was made for and nothing else.
//
// Input: byte 0 the cap (in 64-byte steps), byte 1 the length header (none, the body's own, one
// beyond the cap, one past the body, one short of it), byte 2 the status, byte 3 the piece size,
// byte 4 how the signature is altered (none, when bits 0-2 are 0: else one byte of it or of its
// trusted comment flipped); the rest is the body, where bit 7 of byte 4 puts the signed package
// in front of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>

#include "main/update/http_fetch.hpp"
#include "main/update/minisign.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kuvra::app::update;
using kuvra::Bytes;

[[noreturn]] void give_up(const char* what) {
  std::printf("update_download_fuzz: %s\n", what);
  std::fflush(stdout);
  std::abort();
}

// What the server answers to the next request.
struct Answer {
  int status = 200;
  std::optional<std::uint64_t> length;
  std::string body;
  std::size_t piece = 1;
};

class LoopbackServer {
 public:
  LoopbackServer() {
    // A client that gives up mid-body closes its end; the server's next write must fail, not end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path dir =
        fs::temp_directory_path() / ("kuvra-download-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path key = dir / "key.pem";
    const fs::path cert = dir / "cert.pem";
    // A throwaway certificate for 127.0.0.1, made anew for every run and trusted by the client
    // alone.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    const bool made = std::system(command.c_str()) == 0;
    ctx_ = SSL_CTX_new(TLS_server_method());
    const bool loaded =
        made && ctx_ && SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    // The folder goes at once: a run that is killed (a time-out, a crash, ctest's limit) runs no
    // exit handler and would leave the key behind. The client reads the certificate through a
    // descriptor the process keeps open.
    ca_fd_ = loaded ? ::open(cert.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!made) give_up("openssl could not make a certificate");
    if (!loaded || ca_fd_ < 0) give_up("the server's TLS context");
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      give_up("the server's socket");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  fs::path ca_file() const { return "/proc/self/fd/" + std::to_string(ca_fd_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/package"; }

  void set(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      const int on = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const timeval limit{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, connection);
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(connection);
    }
  }

  void answer(SSL* ssl) {
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int got = SSL_read(ssl, chunk, sizeof chunk);
      if (got <= 0) return;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    Answer a;
    {
      std::lock_guard lock(mutex_);
      a = answer_;
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    if (a.length) head += "Content-Length: " + std::to_string(*a.length) + "\r\n";
    head += "\r\n";
    if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
    for (std::size_t at = 0; at < a.body.size(); at += a.piece) {
      const auto n = static_cast<int>(std::min(a.piece, a.body.size() - at));
      if (SSL_write(ssl, a.body.data() + at, n) <= 0) return;
    }
  }

  int ca_fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  Answer answer_;
};

// A key pair made for this run and a package signed with it as minisign signs.
struct Signed {
  MinisignPublicKey key;
  MinisignSignature signature;
  std::string package = "a package of one release, signed for this run";

  Signed() {
    if (sodium_init() < 0) give_up("libsodium");
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_keypair(key.key.data(), secret.data());
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    signature.algorithm = {'E', 'D'};
    signature.key_id = key.key_id;
    signature.trusted_comment = "timestamp:1700000000 file:package version:1.1.0";
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const std::uint8_t*>(package.data()), package.size(),
                       nullptr, 0);
    crypto_sign_detached(signature.signature.data(), nullptr, hash.data(), hash.size(),
                         secret.data());
    Bytes global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    crypto_sign_detached(signature.global_signature.data(), nullptr, global.data(), global.size(),
                         secret.data());
  }
};

MinisignSignature altered(MinisignSignature signature, std::uint8_t how, std::uint8_t where) {
  switch (how % 8) {
    case 0:
      break;
    case 1:
      signature.signature[where % signature.signature.size()] ^= 1;
      break;
    case 2:
      signature.global_signature[where % signature.global_signature.size()] ^= 1;
      break;
    case 3:
      if (!signature.trusted_comment.empty()) {
        signature.trusted_comment[where % signature.trusted_comment.size()] ^= 1;
      }
      break;
    case 4:
      signature.trusted_comment += static_cast<char>(where);
      break;
    case 5:
      signature.key_id[where % 8] ^= 1;
      break;
    case 6:
      signature.algorithm = {'E', 'd'};
      break;
    default:
      signature.algorithm[where % 2] ^= 0x20;
  }
  return signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LoopbackServer* server = new LoopbackServer;
  static const Signed* signed_package = new Signed;
  if (size < 5) return 0;
  const std::uint64_t cap = std::uint64_t{data[0]} * 64;
  Answer answer;
  answer.body.assign(reinterpret_cast<const char*>(data + 5), size - 5);
  if (data[4] & 0x80) answer.body.insert(0, signed_package->package);
  const std::uint64_t body_size = answer.body.size();
  switch (data[1] % 5) {
    case 0:
      break;
    case 1:
      answer.length = body_size;
      break;
    case 2:
      answer.length = cap + 1 + data[1];
      break;
    case 3:
      answer.length = body_size + 1 + data[1];
      break;
    default:
      answer.length = body_size - std::min<std::uint64_t>(body_size, 1 + data[1] % 16);
  }
  static const int kStatuses[] = {200, 200, 200, 200, 200, 206, 204, 404, 500, 302};
  answer.status = kStatuses[data[2] % std::size(kStatuses)];
  answer.piece = 1 + data[3];
  server->set(answer);

  HttpOptions options;
  options.ca_file = server->ca_file();
  options.connect_timeout = std::chrono::seconds(5);
  options.low_speed_time = std::chrono::seconds(5);
  std::string pieces;
  PrehashVerifier verifier;
  const auto got =
      https_get(server->url(), cap, "安装包", options,
                [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total) {
                  if (total != answer.length && answer.length)
                    give_up("another total than announced");
                  pieces.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                  if (pieces.size() > cap) give_up("pieces past the cap were handed on");
                  verifier.update(piece);
                });

  // What a client may take as the whole body: the announced length bounds it.
  const std::string sent = answer.length && *answer.length < body_size
                               ? answer.body.substr(0, *answer.length)
                               : answer.body;
  if (got) {
    const std::string body(got->begin(), got->end());
    if (answer.status != 200) give_up("a body of another status than 200 was taken");
    if (body.size() > cap) give_up("a body past the cap was taken");
    if (body != sent || pieces != body) give_up("the body is not the bytes sent");
    if (answer.length && *answer.length > body_size) give_up("a body cut short was taken");
  } else {
    if (sent.size() > cap && got.error().find("超过大小上限") == std::string::npos &&
        answer.status == 200 && (!answer.length || *answer.length <= body_size)) {
      give_up("a body past the cap failed for another reason");
    }
    if ((answer.length && *answer.length > cap) || answer.status != 200) {
      if (!pieces.empty()) give_up("pieces were handed on before a refusal known at the start");
    }
  }

  const MinisignSignature signature = altered(signed_package->signature, data[4], data[3]);
  const auto verified = verifier.finish(signature, signed_package->key);
  const bool untouched = data[4] % 8 == 0;
  if (verified.has_value() != (untouched && pieces == signed_package->package)) {
    give_up("the signature check disagrees with the bytes and the signature");
  }
  // A signature text from the same bytes, checked over them too.
  if (auto parsed = parse_signature(answer.body)) {
    PrehashVerifier again;
    again.update({reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size()});
    (void)again.finish(*parsed, signed_package->key);
  }
  return 0;
}
