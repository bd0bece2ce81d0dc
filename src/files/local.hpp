// The local side of transfers: the walk over the trees to upload, free names and partial
// files for downloads, and local files as the ends of a copy. Calls that block run on the
// blocking pool given; the walk and the name tests are quick metadata calls made in place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/app_error.hpp"
#include "files/transfer.hpp"
#include "util/runtime.hpp"

namespace quorvel::files {

struct UploadEntry {
  std::filesystem::path local;  // the item's bytes as the file system gave them
  std::string relative;         // "Photos/2024/a.jpg", names as UTF-8 (U+FFFD for bad bytes)
  bool is_dir = false;
  // What the walk saw: the file is read only while it is still this one.
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
};

struct LocalWalk {
  std::vector<UploadEntry> entries;  // sorted by the bytes of `relative`, folders before contents
  std::uint64_t total_bytes = 0;     // of the regular files, saturating
};

// Regular files and folders at and below `sources`, without following links; links, pipes,
// sockets and devices are skipped. A source without a last name ("/", "..", ".") fails with
// "无效的路径"; a failed lstat or folder read fails with the I/O error.
LocalWalk walk_local(const std::vector<std::string>& sources);

// The last name of `path` ("" when it has none: the root, "..", "." or an empty path).
std::string last_name(std::string_view path);

// The transfer's cancel flag as the local side reads it (null: never raised).
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// How many numbered names ("stem (n).ext") a search for a free local name tries at most.
inline constexpr std::uint64_t kMaxNameNumber = 100000;

// Whether `name` can be one entry of a local folder: not empty, not "." or "..", without "/"
// and without NUL (the system would cut the name there and address another entry).
bool local_name_ok(std::string_view name);

// "report.pdf" -> "report.pdf.quorvel-part", "README" -> "README.quorvel-part".
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// `name` in `folder` when neither it nor its partial name is taken, else the first free
// "stem (n).ext" (links count as taken, they are not followed). Creates nothing. Fails with
// "已取消" when `cancel` is raised, and with "没有可用的本地名称：" and the name when no
// number up to kMaxNameNumber is free or the name cannot be a local name.
std::filesystem::path free_local(const std::filesystem::path& folder, const std::string& name,
                                 const CancelFlag& cancel = nullptr);
// The n of that name (0: the name itself).
std::uint64_t free_number(const std::filesystem::path& folder, const std::string& name,
                          const CancelFlag& cancel = nullptr);
// "stem (n).ext" of `name` (the name itself for 0); the extension starts at the last "." that
// is not the name's first character.
std::string numbered(const std::string& name, std::uint64_t n);

// A local file being read for an upload.
class LocalSource : public ByteSource {
 public:
  // Files up to this size are read whole by the open itself: one trip to the blocking pool
  // for the whole of a small file.
  static constexpr std::size_t kReadAtOpen = 64 * 1024;

  // Opens the entry's file for reading (on the blocking pool) without following a link and
  // without waiting on a pipe or device; null when it is no longer the regular file the walk
  // saw (a link, another kind of entry, or another file put in its place). I/O failure
  // otherwise.
  static awaitable<std::unique_ptr<LocalSource>> open(asio::thread_pool& pool, const UploadEntry& entry);
  ~LocalSource() override;
  // Fills `buf` as far as the file goes; once a read has met the end of the file, the next
  // call returns 0 without asking the file again.
  awaitable<std::size_t> read(std::span<std::byte> buf) override;

 private:
  LocalSource(asio::thread_pool& pool, int fd) : pool_(pool), fd_(fd) {}
  asio::thread_pool& pool_;
  int fd_;
  std::vector<std::byte> head_;  // what the open read, not yet handed out from head_pos_
  std::size_t head_pos_ = 0;
  bool at_end_ = false;
};

// A local folder that a download writes into, held open: every entry is made relative to it,
// so a link or another folder put at its path afterwards is never written through.
class LocalDir {
 public:
  // Opens the folder the user gave (on the blocking pool), after creating it and its missing
  // parents when `create` is set. I/O failure.
  static awaitable<std::shared_ptr<LocalDir>> open(asio::thread_pool& pool, std::filesystem::path path,
                                                   bool create);
  // Makes the folder numbered(base, first) in this one, or the next free number when that
  // name is taken, never using an existing entry, and opens it without following a link.
  // Returns it with the number it got. Fails as free_local does, or with the I/O failure.
  awaitable<std::pair<std::shared_ptr<LocalDir>, std::uint64_t>> make_child(asio::thread_pool& pool, std::string base,
                                                                            std::uint64_t first, CancelFlag cancel);
  ~LocalDir();
  LocalDir(const LocalDir&) = delete;
  LocalDir& operator=(const LocalDir&) = delete;

  int fd() const { return fd_; }
  // Where the folder was when it was opened (for messages; never used to reach it).
  const std::filesystem::path& path() const { return path_; }

 private:
  LocalDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// The partial file of a download: created exclusively (never through a link, never over an
// existing file), published under its final name by a rename that never replaces, and removed
// when the copy fails. All of it happens in its folder's open descriptor.
class PartialFile : public ByteSink {
 public:
  // Creates the partial file of numbered(base, first) in `dir`, or of the next free number
  // when that name or its partial name is taken meanwhile. Fails as free_local does, or with
  // the I/O failure.
  static awaitable<std::unique_ptr<PartialFile>> create(asio::thread_pool& pool, std::shared_ptr<LocalDir> dir,
                                                        std::string base, std::uint64_t first,
                                                        CancelFlag cancel = nullptr);
  // Closes the file; a partial file that was neither published nor removed stays.
  ~PartialFile() override;

  // The first write is held and goes to the file with the next one, or at the shutdown: a
  // small file costs one trip to the blocking pool for its data and its close.
  awaitable<void> write(std::span<const std::byte> data) override;
  awaitable<void> shutdown() override;
  // Renames the partial file to its final name, or to the next free name when that one was
  // taken meanwhile (checking the flag before each further name); returns the name it got.
  awaitable<std::filesystem::path> publish();
  // Removes the partial file this object created; failures are ignored.
  awaitable<void> discard();

  const std::filesystem::path& partial() const { return partial_; }
  const std::filesystem::path& final_path() const { return final_; }

 private:
  PartialFile(asio::thread_pool& pool, int fd, std::shared_ptr<LocalDir> dir, std::string base, std::uint64_t n,
              CancelFlag cancel);
  asio::thread_pool& pool_;
  int fd_;
  std::shared_ptr<LocalDir> dir_;
  CancelFlag cancel_;
  std::string base_;  // the name the download chose; the file is "base (n)" of it
  std::uint64_t n_;
  std::filesystem::path final_, partial_;
  std::vector<std::byte> held_;  // taken, not yet written
  bool wrote_ = false;           // a write has gone to the file
};

// Runs local file work on the blocking pool. Its own failures (AppError) come back unchanged;
// anything else means the pool could not run it to its end, the Io error "background task
// failed".
template <class F>
auto run_local(asio::thread_pool& pool, F f) -> awaitable<std::invoke_result_t<F>> {
  try {
    co_return co_await run_blocking(pool, std::move(f));
  } catch (const AppError&) {
    throw;
  } catch (...) {
  }
  throw AppError::io("background task failed");
}

}  // namespace quorvel::files
