// Transfers: copying files and folder trees between this computer and a device, with progress
// events and cancellation. One transfer is one task with its own SFTP session; its state is a
// files::Transfer that only that task touches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "files/open.hpp"
#include "files/sftp.hpp"
#include "util/runtime.hpp"

namespace quorvel {
class Host;
}

namespace quorvel::files {

// a + b, or the largest value instead of wrapping round.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Payload of "transfer-progress".
struct Progress {
  std::string id;
  std::string file;
  std::uint64_t done_bytes = 0, total_bytes = 0, done_files = 0, total_files = 0;
};
nlohmann::ordered_json to_json(const Progress& p);

// Payload of "transfer-done".
struct Finished {
  std::string id;
  std::optional<std::string> error;
  bool cancelled = false;
  std::uint64_t files = 0;
};
nlohmann::ordered_json to_json(const Finished& f);

// The two ends of one file copy.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual awaitable<std::size_t> read(std::span<std::byte> buf) = 0;
};
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Returns once every byte has been taken.
  virtual awaitable<void> write(std::span<const std::byte> data) = 0;
  // Everything taken has been written (remote: every write answered and the handle closed).
  virtual awaitable<void> shutdown() = 0;
};

class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  Transfer(Host& host, std::string id, std::shared_ptr<std::atomic<bool>> cancel, asio::thread_pool& blocking,
           std::function<Clock::time_point()> now = Clock::now);

  Host& host;
  std::string id;
  std::function<Clock::time_point()> now;
  Clock::time_point last_emit;
  std::shared_ptr<std::atomic<bool>> cancel;
  asio::thread_pool& blocking;  // where local file work runs
  std::uint64_t total_bytes = 0, total_files = 0, done_bytes = 0, done_files = 0;
  // Opens one more SFTP session of this transfer, lent by the connection (a channel of its own,
  // conn/spares.hpp); a download reads a large file through a few of them at once and lets go
  // of them when the file is done. `give_back` runs, on any thread, when the connection wants
  // the channel back. Throws when none can be had. Empty: the transfer has only its own session.
  std::function<awaitable<LentSession>(std::function<void()> give_back)> open_session;

  static constexpr std::size_t kChunk = 262144;
  static constexpr auto kQuiet = std::chrono::milliseconds(200);

  bool cancelled() const { return cancel->load(); }
  // Throws "已取消" when the flag is raised.
  void check_cancel() const;

  // "transfer-progress" with the counters; an unforced one only when more than 200 ms have
  // passed since the last one.
  void progress(const std::string& file, bool force);
  // "transfer-done" for the outcome (nothing: success).
  void finish(const std::optional<AppError>& failure);
  // Copies `from` to `to` in 262,144-byte chunks, checking the flag before every read and
  // reporting progress under `name`; counts the file when `to` has been shut down. Read and
  // write failures are I/O failures.
  awaitable<void> copy(ByteSource& from, ByteSink& to, const std::string& name);
};

// A remote file as either end of a copy.
class RemoteSource : public ByteSource {
 public:
  explicit RemoteSource(SftpFile& f) : f_(f) {}
  awaitable<std::size_t> read(std::span<std::byte> buf) override { return f_.read(buf); }

 private:
  SftpFile& f_;
};
class RemoteSink : public ByteSink {
 public:
  explicit RemoteSink(SftpFile& f) : f_(f) {}
  awaitable<void> write(std::span<const std::byte> data) override { return f_.write(data); }
  awaitable<void> shutdown() override { return f_.shutdown(); }

 private:
  SftpFile& f_;
};

// Handles of one remote file that join a StripedSource while it is being read: whoever opens
// them fills `files` and then sets `done`. Setting `give_back` makes the source read on through
// its first handle alone (from its next read on) and drop the others; it then calls `let_go`,
// once, so that their sessions can go. All of it on the source's strand.
struct LateHandles {
  bool done = false;
  std::vector<SftpFile> files;
  bool give_back = false;
  std::function<void()> let_go;
};

// One remote file read through several open handles of it, each on a session of its own:
// from an offset on, the file is cut into stripes of kStripe bytes, stripe k read through
// files[k % n]. Every handle keeps its own reads in flight, so the stripes ahead arrive over
// several channels while this one is handed out; the bytes come out in file order. The first
// short stripe is the end of the file. Handles given back (LateHandles::give_back) cost no
// bytes: what they had not handed out yet is read again through the first handle.
class StripedSource : public ByteSource {
 public:
  static constexpr std::uint64_t kStripe = 1 << 20;
  // `files` are fresh handles of one file (nothing read yet), striped from its start.
  explicit StripedSource(std::vector<SftpFile> files);
  // Reads through `first` alone until `late` is done; the handles that came then take their
  // stripes from the first stripe boundary that `first` has not asked for yet.
  StripedSource(SftpFile first, std::shared_ptr<LateHandles> late);
  awaitable<std::size_t> read(std::span<std::byte> buf) override;

 private:
  void take_late();
  void shed();
  std::vector<SftpFile> files_;
  std::shared_ptr<LateHandles> late_;
  std::uint64_t from_ = 0;  // where the stripes start; before it, files_[0] alone
  std::uint64_t pos_ = 0;
  bool end_ = false;
};

// Uploads `sources` (local paths) into the remote folder `target`.
awaitable<void> upload(SftpSession& session, const std::vector<std::string>& sources, const std::string& target,
                       Transfer& t);
// Downloads `sources` (remote paths) into the local folder `target`.
awaitable<void> download(SftpSession& session, const std::vector<std::string>& sources,
                         const std::filesystem::path& target, Transfer& t);

}  // namespace quorvel::files
