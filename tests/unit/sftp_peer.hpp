// Test helpers for the SFTP client: a real sftp-server in a scratch folder, and a scripted peer
// on the other end of a socket pair for answers no real server gives.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "files/sftp.hpp"
#include "files/sftp_pipe.hpp"
#include "files/sftp_wire.hpp"
#include "support/recording_host.hpp"
#include "util/runtime.hpp"

namespace quorvel::testing {

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-sftp-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The peer's end of a socket pair, spoken to with blocking calls from the test thread.
class ScriptedPeer {
 public:
  struct Packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;  // after the id
  };

  // Makes the pair; `client` receives the session's end.
  explicit ScriptedPeer(asio::any_io_executor ex) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw std::runtime_error("socketpair failed");
    fd_ = sv[0];
    client = std::make_unique<files::LocalStream>(std::move(ex), sv[1]);
  }
  ~ScriptedPeer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Waits at most 5 seconds for each part, so that a client that waits too turns into a failure.
  std::string read_exact(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) != 1) throw std::runtime_error("peer: nothing arrived");
      ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) throw std::runtime_error("peer: stream ended");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  Packet read_packet() {
    std::string head = read_exact(4);
    files::sftp_wire::Reader len(head);
    std::string rest = read_exact(len.u32());
    Packet p;
    p.type = static_cast<std::uint8_t>(rest[0]);
    if (p.type == files::sftp_wire::INIT) return p;
    files::sftp_wire::Reader r(std::string_view(rest).substr(1));
    p.id = r.u32();
    p.body = rest.substr(5);
    return p;
  }
  void send(std::string_view bytes) {
    for (std::size_t put = 0; put < bytes.size();) {
      // MSG_NOSIGNAL: a client that has gone is a failed write, not the end of the test program.
      ssize_t w = ::send(fd_, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("peer: write failed");
      put += static_cast<std::size_t>(w);
    }
  }
  // Reads INIT and answers VERSION 3 without extensions.
  void accept_init() {
    if (read_packet().type != files::sftp_wire::INIT) throw std::runtime_error("peer: no INIT");
    files::sftp_wire::PacketWriter w(files::sftp_wire::VERSION);
    w.u32(3);
    send(std::move(w).finish());
  }
  void send_status(std::uint32_t id, std::uint32_t code, std::string_view msg) {
    files::sftp_wire::PacketWriter w(files::sftp_wire::STATUS);
    w.u32(id).u32(code).str(msg).str("");
    send(std::move(w).finish());
  }

  std::unique_ptr<files::LocalStream> client;

 private:
  int fd_ = -1;
};

// A session on the scripted peer, opened without extensions.
inline std::unique_ptr<files::SftpSession> start_on(Runtime& rt, ScriptedPeer& peer) {
  auto fut = asio::co_spawn(rt.executor(), files::SftpSession::start(std::move(peer.client)),
                            asio::use_future);
  peer.accept_init();
  return fut.get();
}

}  // namespace quorvel::testing
