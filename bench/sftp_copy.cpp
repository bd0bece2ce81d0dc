// Copies one file up and down with this client and with OpenSSH's sftp, both talking straight
// to /usr/lib/openssh/sftp-server (no SSH in either path), and prints the times side by side.
//
//   bench_sftp_copy [size in MiB, default 1024] [scratch folder, default /tmp]
//
// Our copy follows the transfer rules: 262,144-byte chunks, one local read or write per chunk,
// the remote file's own pipelining underneath.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "files/sftp.hpp"
#include "files/sftp_pipe.hpp"
#include "util/runtime.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServer = "/usr/lib/openssh/sftp-server";
// 256 KiB, and a multiple of 8, so the block of 64-bit values in make_source fills one chunk
// exactly (32,768 values).
constexpr std::size_t kChunk = 262144;

template <class T>
T run_sync(Runtime& rt, awaitable<T> op) {
  return asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string sha256_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and puts the stream in a failed state, yet gcount() still
  // holds the bytes it got, so they are hashed before the loop tests the stream again. A file that
  // can't be opened gives the digest of no bytes.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    // Two hex digits and the terminator fill `b`; the 32 digest bytes become 64 characters.
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// The seed is fixed, so the same size gives the same pseudo-random content on every run.
void make_source(const fs::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(kChunk / 8);
  // The last chunk is cut to what is left: 300,000 bytes would be written as 262,144 and then
  // 37,856. Sizes from main are whole MiB, four full chunks each.
  for (std::size_t done = 0; done < bytes; done += kChunk) {
    for (auto& v : block) v = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(kChunk, bytes - done)));
  }
}

// The paths are taken by value so that they live in the coroutine's own frame. The session is only
// referenced and must outlive the copy, which holds because run_sync blocks until the copy is
// done.
awaitable<void> upload(files::SftpSession& s, fs::path local, std::string remote) {
  int fd = ::open(local.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + local.string());
  namespace of = files::open_flags;
  auto f = co_await s.open_file(remote, of::write | of::create | of::truncate);
  std::vector<std::byte> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) throw std::runtime_error("read failed");
    if (n == 0) break;
    // Sends only what the local read returned; a short read, such as the one at the end of the
    // file, must not send stale bytes from the rest of the buffer.
    co_await f.write(std::span(buf).first(static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // Awaited inside the timed span, so the time it takes counts towards our figure.
  co_await f.shutdown();
}

awaitable<void> download(files::SftpSession& s, std::string remote, fs::path local) {
  int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + local.string());
  auto f = co_await s.open_file(remote, files::open_flags::read);
  std::vector<std::byte> buf(kChunk);
  for (;;) {
    // May return less than a full chunk; zero ends the loop, so each pass writes exactly the n
    // bytes received.
    std::size_t n = co_await f.read(buf);
    if (n == 0) break;
    // A partial local write is treated as a failure, not resumed.
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
  }
  ::close(fd);
  co_await f.shutdown();
}

// One OpenSSH sftp run in batch mode; its wall time.
double openssh(const fs::path& dir, const std::string& command) {
  fs::path batch = dir / "batch.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before sftp reads it. Each run overwrites the previous batch.
  std::ofstream(batch) << command << "\n";
  // With -b, sftp stops at the first failing command and exits non-zero, which the check of `rc`
  // relies on. -D connects it to the server program directly instead of through ssh.
  std::string cmd = "sftp -q -b " + batch.string() + " -D " + kServer + " > /dev/null";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double t = seconds_since(t0);
  if (rc != 0) throw std::runtime_error("sftp failed: " + cmd);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  // The process id keeps the folders of simultaneous runs apart.
  fs::path dir = base / ("quorvel-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::size_t bytes = mib << 20;
  int status = 0;
  try {
    std::printf("copying %zu MiB in %s\n", mib, dir.c_str());
    make_source(dir / "src.bin", bytes);
    // Hashed once; every copy in either direction is compared with this digest.
    const std::string want = sha256_file(dir / "src.bin");

    Runtime rt(4, 1);
    auto [child, stream] = files::ChildProcess::spawn(rt.executor(), {kServer});
    auto session = run_sync(rt, files::SftpSession::start(std::move(stream)));
    session->set_timeout(std::chrono::seconds(120));
    std::printf("server limits: read %u, write %u bytes per request\n", session->limits().max_read,
                session->limits().max_write);

    // Alternating runs, best and median of kRuns each: the machine is shared and noisy.
    constexpr int kRuns = 3;
    std::vector<double> up_ours, up_ssh, down_ours, down_ssh;
    // A mismatch marks the whole benchmark as failed but lets the remaining runs go on. The copy
    // is removed so that the next run creates its file anew.
    auto check = [&](const char* name) {
      if (sha256_file(dir / name) != want) {
        std::printf("MISMATCH: %s differs from the source\n", name);
        status = 1;
      }
      fs::remove(dir / name);
    };
    for (int run = 0; run < kRuns; ++run) {
      auto t0 = Clock::now();
      run_sync(rt, upload(*session, dir / "src.bin", (dir / "up-ours.bin").string()));
      up_ours.push_back(seconds_since(t0));
      up_ssh.push_back(openssh(dir, "put " + (dir / "src.bin").string() + " " + (dir / "up-ssh.bin").string()));
      t0 = Clock::now();
      run_sync(rt, download(*session, (dir / "src.bin").string(), dir / "down-ours.bin"));
      down_ours.push_back(seconds_since(t0));
      down_ssh.push_back(openssh(dir, "get " + (dir / "src.bin").string() + " " + (dir / "down-ssh.bin").string()));
      // Hashing waits until all four copies of this round are timed, so its load falls in none of
      // the figures.
      for (const char* name : {"up-ours.bin", "down-ours.bin", "up-ssh.bin", "down-ssh.bin"}) check(name);
    }
    run_sync(rt, session->close());

    auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    // Takes the vector by value, so sorting leaves the caller's order alone. With three runs it
    // picks index 1, the middle one.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto row = [&](const char* what, const char* how, double ours, double ssh) {
      double mb = static_cast<double>(mib);
      // The ratio divides times, not speeds: 2 s against 4 s prints 0.50.
      std::printf("%-9s %-6s ours %6.2f s (%6.0f MiB/s)   OpenSSH sftp %6.2f s (%6.0f MiB/s)   ratio %.2f\n",
                  what, how, ours, mb / ours, ssh, mb / ssh, ours / ssh);
    };
    std::printf("%d runs each; ratio = our time / OpenSSH's time (below 1: faster)\n", kRuns);
    row("upload", "best", best(up_ours), best(up_ssh));
    row("upload", "median", median(up_ours), median(up_ssh));
    row("download", "best", best(down_ours), best(down_ssh));
    row("download", "median", median(down_ours), median(down_ssh));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    status = 1;
  }
  // Reached after success and failure alike. The error_code overload keeps a failed removal from
  // throwing here, outside the try block.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
