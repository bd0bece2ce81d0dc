// The local side of transfers: the walk over the trees to upload, free names and partial
// files for downloads, and local files as the ends of a copy. Calls that block run on the
// blocking pool given; the walk and the name tests are quick metadata calls made in place.
#pragma once

#include <cstdint>
#include <filesystem>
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

// "report.pdf" -> "report.pdf.quorvel-part", "README" -> "README.quorvel-part".
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// `name` in `folder` when neither it nor its partial name is taken, else the first free
// "stem (n).ext" (links count as taken, they are not followed). Creates nothing.
std::filesystem::path free_local(const std::filesystem::path& folder, const std::string& name);
// The n of that name (0: the name itself).
std::uint64_t free_number(const std::filesystem::path& folder, const std::string& name);
// "stem (n).ext" of `name` (the name itself for 0); the extension starts at the last "." that
// is not the name's first character.
std::string numbered(const std::string& name, std::uint64_t n);

// A local file being read for an upload.
class LocalSource : public ByteSource {
 public:
  // Opens `path` for reading (on the blocking pool); I/O failure.
  static awaitable<std::unique_ptr<LocalSource>> open(asio::thread_pool& pool, std::filesystem::path path);
  ~LocalSource() override;
  awaitable<std::size_t> read(std::span<std::byte> buf) override;

 private:
  LocalSource(asio::thread_pool& pool, int fd) : pool_(pool), fd_(fd) {}
  asio::thread_pool& pool_;
  int fd_;
};

// The partial file of a download: created exclusively (never through a link, never over an
// existing file), published under its final name by a rename that never replaces, and removed
// when the copy fails.
class PartialFile : public ByteSink {
 public:
  // Creates the partial file of numbered(base, first) in `dir`, or of the next free number
  // when that name or its partial name is taken meanwhile. I/O failure otherwise.
  static awaitable<std::unique_ptr<PartialFile>> create(asio::thread_pool& pool, std::filesystem::path dir,
                                                        std::string base, std::uint64_t first);
  // Closes the file; a partial file that was neither published nor removed stays.
  ~PartialFile() override;

  awaitable<void> write(std::span<const std::byte> data) override;
  awaitable<void> shutdown() override;
  // Renames the partial file to its final name, or to the next free name when that one was
  // taken meanwhile; returns the name it got.
  awaitable<std::filesystem::path> publish();
  // Removes the partial file this object created; failures are ignored.
  awaitable<void> discard();

  const std::filesystem::path& partial() const { return partial_; }
  const std::filesystem::path& final_path() const { return final_; }

 private:
  PartialFile(asio::thread_pool& pool, int fd, std::filesystem::path dir, std::string base, std::uint64_t n);
  asio::thread_pool& pool_;
  int fd_;
  std::filesystem::path dir_;
  std::string base_;  // the name the download chose; the file is "base (n)" of it
  std::uint64_t n_;
  std::filesystem::path final_, partial_;
};

// Creates `dir` and its missing parents (on the blocking pool); an existing folder is fine.
awaitable<void> make_local_dirs(asio::thread_pool& pool, std::filesystem::path dir);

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
