// SFTP version 3 client over any ByteStream.
//
// One session serves any number of coroutines at once: a request goes to the stream from the
// thread that makes it (through a writer task for a stream that cannot take it so), one reader
// task hands each answer to the request with its id, and every request waits at most the
// session's time-out as it was when the request was made. Failures are AppError::sftp with the
// texts below:
//   a status answer      "<status name>: <server message>" ("No such file: …")
//   no answer in time    "Timeout"
//   an answer of the wrong kind  "Unexpected packet"
//   a malformed answer   "Bad message: …"
//   REALPATH without a name      "no file"
//   a listing past its bounds    "Folder too large: …"
//   the stream ended     "Connection lost" (every outstanding and later request, at once)
//   after close()        "Session closed"
//
// Paths are taken by value (a request may be started now and awaited later) and sent as the
// bytes given. Names come back twice: as UTF-8 text (SftpName::name,
// for display) and as the server's bytes (SftpName::raw, to address the entry again, so that a
// name that is not valid UTF-8 can still be opened or removed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/app_error.hpp"
#include "files/sftp_wire.hpp"
#include "util/byte_stream.hpp"
#include "util/runtime.hpp"

namespace quorvel::files {

namespace sftp_detail {
class Core;
struct Pending;
}  // namespace sftp_detail

// Flags of SftpSession::open_file.
namespace open_flags {
inline constexpr std::uint32_t read = 0x01;
inline constexpr std::uint32_t write = 0x02;
inline constexpr std::uint32_t append = 0x04;
inline constexpr std::uint32_t create = 0x08;
inline constexpr std::uint32_t truncate = 0x10;
inline constexpr std::uint32_t exclusive = 0x20;
}  // namespace open_flags

// An open remote file, read or written sequentially from offset 0 with several requests in
// flight. Use it for reading or for writing, not both; one call at a time.
class SftpFile {
 public:
  SftpFile(SftpFile&&) noexcept;
  SftpFile& operator=(SftpFile&&) noexcept;
  SftpFile(const SftpFile&) = delete;
  SftpFile& operator=(const SftpFile&) = delete;
  // A file that was not shut down sends its close request without waiting for the answer.
  ~SftpFile();

  // Fills `buf` from the current position; less only at the end of the file (0 once there) or
  // before a failure, which the next call then throws.
  awaitable<std::size_t> read(std::span<std::byte> buf);
  // Takes all of `data` and returns once it is queued and the bytes in flight are within the
  // window. A refused write shows at a later write() or at shutdown().
  awaitable<void> write(std::span<const std::byte> data);
  // Waits for every outstanding write, then closes the handle. Throws the first refused
  // write, else a failed close. Also ends a file that was only read.
  awaitable<void> shutdown();

  bool is_open() const;
  // The attributes of the open file itself (FSTAT), whatever its name leads to by now.
  awaitable<SftpAttrs> fstat();

  // read() goes on as it does up to `first`, and from there reads only the stripes of
  // `stripe` bytes that start at `first`, `first + stride`, `first + 2 * stride`, ..., one
  // after another as one stream, up to the end of the file. `first` must not lie before
  // ahead(); 0 < stripe <= stride. On a fresh file, first = 0 starts with the stripes.
  void read_stripes(std::uint64_t first, std::uint64_t stripe, std::uint64_t stride);
  // The offset up to which reads have been asked for.
  std::uint64_t ahead() const;
  // Drops whatever was asked for or received and not handed out, and reads on plainly (no
  // stripes) from `offset`. A failure already met still shows at the next read().
  void restart_at(std::uint64_t offset);

  // Bytes the reader or writer may have in flight, and how many requests at most.
  static constexpr std::size_t kWindowBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxRequests = 64;

 private:
  friend class SftpSession;
  struct State;
  explicit SftpFile(std::unique_ptr<State> s);
  awaitable<void> reap_write();
  void fill_reads();
  std::unique_ptr<State> s_;
};

class SftpSession {
 public:
  // INIT version 3, VERSION, and the limits request when the server offers it; each under the
  // opening time-out of 10 seconds, which stays the session's time-out until set_timeout().
  static awaitable<std::unique_ptr<SftpSession>> start(std::unique_ptr<ByteStream> stream);
  static constexpr std::chrono::seconds kOpenTimeout{10};

  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;
  // Ends the session as close() does, without waiting.
  ~SftpSession();

  void set_timeout(std::chrono::steady_clock::duration d);
  std::chrono::steady_clock::duration timeout() const;
  SftpLimits limits() const;
  // Where the session's answers arrive (the connection's thread for a channel, see
  // ByteStream::read_executor). A coroutine that runs there and waits for one answer after
  // another is resumed by each without a hand-over to another thread; its work between two
  // requests must be short and must not block.
  asio::any_io_executor answer_executor() const;

  // The server's absolute form of `path` (REALPATH), as text.
  awaitable<std::string> realpath(std::string path);
  // Every entry of a folder (OPENDIR, READDIR until EOF, CLOSE), "." and ".." included when
  // the server sends them, in the server's order. A folder of more than kMaxListEntries
  // entries, or whose names take more than kMaxListNameBytes, fails ("Folder too large: …")
  // as soon as the answers pass the bound.
  awaitable<std::vector<SftpName>> list(std::string path);
  static constexpr std::size_t kMaxListEntries = 1'000'000;
  static constexpr std::size_t kMaxListNameBytes = 64 << 20;
  awaitable<SftpAttrs> stat(std::string path);   // follows links
  awaitable<SftpAttrs> lstat(std::string path);  // does not
  // LSTAT of every path, the requests sent ahead of their answers (at most kLstatAhead
  // waiting at once): the attributes or the failure of each, in the order given. Each request
  // waits at most the time-out from the answer to the one before it. `check` runs before every
  // answer is awaited; what it throws ends the call, and the answers still due are dropped.
  awaitable<std::vector<std::variant<SftpAttrs, AppError>>> lstat_each(std::vector<std::string> paths,
                                                                     std::function<void()> check = {});
  static constexpr std::size_t kLstatAhead = 64;
  // STAT: true for attributes, false for "No such file", a failure for anything else.
  awaitable<bool> exists(std::string path);
  awaitable<void> mkdir(std::string path);  // with empty attributes
  awaitable<void> rmdir(std::string path);
  awaitable<void> remove(std::string path);
  awaitable<void> rename(std::string from, std::string to);
  awaitable<SftpFile> open_file(std::string path, std::uint32_t flags);

  // Fails every outstanding and later request with "Session closed" and closes the stream.
  awaitable<void> close();
  bool is_closed() const;

 private:
  explicit SftpSession(std::shared_ptr<sftp_detail::Core> core);
  std::shared_ptr<sftp_detail::Core> core_;
};

}  // namespace quorvel::files
