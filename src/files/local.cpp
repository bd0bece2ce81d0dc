#include "files/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "util/text.hpp"

namespace quorvel::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialExtension = ".quorvel-part";

// Folder entries in the order the system returns them, without "." and "..".
std::vector<std::string> read_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw AppError::os(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) throw AppError::os(err);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether `name` is an entry of the folder `dir` (a link is not followed).
bool exists_in(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool raised(const CancelFlag& cancel) { return cancel && cancel->load(); }

[[noreturn]] void no_free_name(const std::string& name) { throw AppError::msg("没有可用的本地名称：" + name); }

// Before a search for a free name: a name that no candidate could be is refused at once.
void check_searchable(const std::string& name) {
  if (!local_name_ok(name)) no_free_name(name);
}

}  // namespace

// "stem (n).ext" by the extension rule of free names; n == 0 is the name itself.
std::string numbered(const std::string& name, std::uint64_t n) {
  if (n == 0) return name;
  auto dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return stem + " (" + std::to_string(n) + ")" + ext;
}

namespace {

bool name_taken(const fs::path& candidate) {
  return exists_no_follow(candidate) || exists_no_follow(partial_path(candidate));
}

void write_all(int fd, const std::byte* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw AppError::os(errno);
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Renames within the folder `dir` without ever replacing an existing entry: 0, or the errno
// (EEXIST on a clash).
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a hard link never replaces either.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

std::string partial_name(const std::string& name) { return name + std::string(kPartialExtension); }

}  // namespace

bool local_name_ok(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string last_name(std::string_view path) {
  std::string_view last;
  bool any = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // "." inside a path names nothing ("a/." is "a"), except alone at its start.
    if (!part.empty() && !(part == "." && (any || i != 0))) {
      last = part;
      any = true;
    }
    i = j + 1;
  }
  if (!any || last == "." || last == "..") return "";
  return std::string(last);
}

LocalWalk walk_local(const std::vector<std::string>& sources) {
  LocalWalk walk;
  for (const std::string& source : sources) {
    std::string name = last_name(source);
    if (name.empty()) throw AppError::msg("无效的路径");
    std::vector<std::pair<fs::path, std::string>> stack{{fs::path(source), text::to_utf8_lossy(name)}};
    while (!stack.empty()) {
      auto [path, rel] = std::move(stack.back());
      stack.pop_back();
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) throw AppError::os(errno);
      if (S_ISREG(st.st_mode)) {
        walk.total_bytes = add_saturating(walk.total_bytes, static_cast<std::uint64_t>(st.st_size));
        walk.entries.push_back({std::move(path), std::move(rel), false, st.st_dev, st.st_ino,
                                static_cast<std::uint64_t>(st.st_size)});
      } else if (S_ISDIR(st.st_mode)) {
        for (const std::string& child : read_dir(path))
          stack.emplace_back(path / child, rel + "/" + text::to_utf8_lossy(child));
        walk.entries.push_back({std::move(path), std::move(rel), true});
      }
      // links, pipes, sockets and devices are not copied
    }
  }
  std::stable_sort(walk.entries.begin(), walk.entries.end(),
                   [](const UploadEntry& a, const UploadEntry& b) { return a.relative < b.relative; });
  return walk;
}

fs::path partial_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += std::string(kPartialExtension);
  return p;
}

std::uint64_t free_number(const fs::path& folder, const std::string& name, const CancelFlag& cancel) {
  check_searchable(name);
  for (std::uint64_t n = 0; n <= kMaxNameNumber; ++n) {
    if (raised(cancel)) throw AppError::msg("已取消");
    if (!name_taken(folder / numbered(name, n))) return n;
  }
  no_free_name(name);
}

fs::path free_local(const fs::path& folder, const std::string& name, const CancelFlag& cancel) {
  return folder / numbered(name, free_number(folder, name, cancel));
}

namespace {

// Reads into `buf` until it is full or the file ends: the bytes read, and whether the end was
// met (a read that returned 0).
std::pair<std::size_t, bool> read_full(int fd, std::byte* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::os(errno);
    }
    if (n == 0) return {got, true};
    got += static_cast<std::size_t>(n);
  }
  return {got, false};
}

struct Opened {
  int fd = -1;
  std::vector<std::byte> head;
  bool at_end = false;
};

}  // namespace

awaitable<std::unique_ptr<LocalSource>> LocalSource::open(asio::thread_pool& pool, const UploadEntry& entry) {
  auto job = [path = entry.local, dev = entry.dev, ino = entry.ino] {
    Opened o;
    // No link is followed and no pipe or device is waited on: what is no longer the walk's
    // regular file is not read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENXIO) return o;  // a link, or a socket or device
      throw AppError::os(errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      throw AppError::os(err);
    }
    if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
      ::close(fd);
      return o;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) <= kReadAtOpen) {
      // One byte more than the file holds, so that its end is met by this same call.
      o.head.resize(static_cast<std::size_t>(st.st_size) + 1);
      try {
        auto [n, end] = read_full(fd, o.head.data(), o.head.size());
        o.head.resize(n);
        o.at_end = end;
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    o.fd = fd;
    return o;
  };
  Opened o = co_await run_local(pool, std::move(job));
  if (o.fd < 0) co_return nullptr;
  std::unique_ptr<LocalSource> source(new LocalSource(pool, o.fd));
  source->head_ = std::move(o.head);
  source->at_end_ = o.at_end;
  co_return source;
}

LocalSource::~LocalSource() { ::close(fd_); }

awaitable<std::size_t> LocalSource::read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  if (head_pos_ < head_.size()) {
    std::size_t k = std::min(buf.size(), head_.size() - head_pos_);
    std::memcpy(buf.data(), head_.data() + head_pos_, k);
    head_pos_ += k;
    if (head_pos_ == head_.size()) {
      std::vector<std::byte>().swap(head_);
      head_pos_ = 0;
    }
    co_return k;
  }
  if (at_end_) co_return 0;
  auto job = [fd = fd_, buf] { return read_full(fd, buf.data(), buf.size()); };
  auto [n, end] = co_await run_local(pool_, std::move(job));
  at_end_ = end;
  co_return n;
}

awaitable<std::shared_ptr<LocalDir>> LocalDir::open(asio::thread_pool& pool, fs::path path, bool create) {
  auto job = [path, create] {
    if (create) {
      std::error_code ec;
      fs::create_directories(path, ec);
      if (ec) throw AppError::os(ec);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw AppError::os(errno);
    return std::shared_ptr<LocalDir>(new LocalDir(fd, path));
  };
  co_return co_await run_local(pool, std::move(job));
}

LocalDir::~LocalDir() { ::close(fd_); }

awaitable<std::pair<std::shared_ptr<LocalDir>, std::uint64_t>> LocalDir::make_child(asio::thread_pool& pool,
                                                                                    std::string base,
                                                                                    std::uint64_t first,
                                                                                    CancelFlag cancel) {
  auto job = [fd = fd_, parent = path_, base = std::move(base), first, cancel = std::move(cancel)] {
    check_searchable(base);
    for (std::uint64_t n = first; n <= kMaxNameNumber; ++n) {
      if (raised(cancel)) throw AppError::msg("已取消");
      std::string name = numbered(base, n);
      // Exclusive: an entry that exists under the name, a link too, is never used.
      if (::mkdirat(fd, name.c_str(), 0777) != 0) {
        if (errno == EEXIST) continue;
        throw AppError::os(errno);
      }
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) throw AppError::os(errno);
      return std::pair{std::shared_ptr<LocalDir>(new LocalDir(child, parent / name)), n};
    }
    no_free_name(base);
  };
  co_return co_await run_local(pool, std::move(job));
}

awaitable<std::unique_ptr<PartialFile>> PartialFile::create(asio::thread_pool& pool, std::shared_ptr<LocalDir> dir,
                                                           std::string base, std::uint64_t first, CancelFlag cancel) {
  auto job = [&pool, dir, base, first, cancel] {
    check_searchable(base);
    for (std::uint64_t n = first; n <= kMaxNameNumber; ++n) {
      if (raised(cancel)) throw AppError::msg("已取消");
      std::string name = numbered(base, n);
      if (exists_in(dir->fd(), name)) continue;
      // Exclusive: an existing file or a link at the partial name is never opened.
      int fd = ::openat(dir->fd(), partial_name(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
      if (fd >= 0) return std::unique_ptr<PartialFile>(new PartialFile(pool, fd, dir, base, n, cancel));
      if (errno != EEXIST) throw AppError::os(errno);
    }
    no_free_name(base);
  };
  co_return co_await run_local(pool, std::move(job));
}

PartialFile::PartialFile(asio::thread_pool& pool, int fd, std::shared_ptr<LocalDir> dir, std::string base,
                         std::uint64_t n, CancelFlag cancel)
    : pool_(pool), fd_(fd), dir_(std::move(dir)), cancel_(std::move(cancel)), base_(std::move(base)), n_(n) {
  final_ = dir_->path() / numbered(base_, n_);
  partial_ = partial_path(final_);
}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
}

awaitable<void> PartialFile::write(std::span<const std::byte> data) {
  if (fd_ < 0) throw AppError::io("file closed");
  if (data.empty()) co_return;
  if (!wrote_ && held_.empty()) {
    held_.assign(data.begin(), data.end());
    co_return;
  }
  auto job = [fd = fd_, held = std::span<const std::byte>(held_), data] {
    write_all(fd, held.data(), held.size());
    write_all(fd, data.data(), data.size());
  };
  wrote_ = true;
  co_await run_local(pool_, std::move(job));
  std::vector<std::byte>().swap(held_);
}

awaitable<void> PartialFile::shutdown() {
  if (fd_ < 0) co_return;
  int fd = std::exchange(fd_, -1);
  auto job = [fd, held = std::span<const std::byte>(held_)] {
    try {
      write_all(fd, held.data(), held.size());
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw AppError::os(errno);
  };
  co_await run_local(pool_, std::move(job));
  std::vector<std::byte>().swap(held_);
}

awaitable<fs::path> PartialFile::publish() {
  co_await shutdown();
  // A name taken since the partial file was made moves the file on to the next number.
  auto job = [dir = dir_, base = base_, n = n_, cancel = cancel_] {
    const std::string from = partial_name(numbered(base, n));
    for (std::uint64_t k = n; k <= kMaxNameNumber; ++k) {
      if (k != n && raised(cancel)) throw AppError::msg("已取消");
      int err = rename_no_replace(dir->fd(), from, numbered(base, k));
      if (err == 0) return k;
      if (err != EEXIST) throw AppError::os(err);
    }
    no_free_name(base);
  };
  n_ = co_await run_local(pool_, std::move(job));
  final_ = dir_->path() / numbered(base_, n_);
  co_return final_;
}

awaitable<void> PartialFile::discard() {
  // The close goes to the blocking pool with the removal: closing a written file may wait for
  // the disk, and the caller may be the connection's thread. Should the pool not run it, the
  // destructor closes the file.
  try {
    auto job = [fd = fd_, dir = dir_, name = partial_name(numbered(base_, n_))] {
      if (fd >= 0) ::close(fd);
      ::unlinkat(dir->fd(), name.c_str(), 0);
    };
    co_await run_local(pool_, std::move(job));
    fd_ = -1;
  } catch (const std::exception&) {
  }
}

}  // namespace quorvel::files
