#include "files/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

// "stem (n).ext" by the extension rule of free names; n == 0 is the name itself.
}  // namespace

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

// Renames without ever replacing an existing entry: 0, or the errno (EEXIST on a clash).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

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
        walk.entries.push_back({std::move(path), std::move(rel), false});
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

std::uint64_t free_number(const fs::path& folder, const std::string& name) {
  for (std::uint64_t n = 0;; ++n)
    if (!name_taken(folder / numbered(name, n))) return n;
}

fs::path free_local(const fs::path& folder, const std::string& name) {
  return folder / numbered(name, free_number(folder, name));
}

awaitable<std::unique_ptr<LocalSource>> LocalSource::open(asio::thread_pool& pool, fs::path path) {
  auto job = [path] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw AppError::os(errno);
    return fd;
  };
  int fd = co_await run_local(pool, std::move(job));
  co_return std::unique_ptr<LocalSource>(new LocalSource(pool, fd));
}

LocalSource::~LocalSource() { ::close(fd_); }

awaitable<std::size_t> LocalSource::read(std::span<std::byte> buf) {
  auto job = [fd = fd_, buf] {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw AppError::os(errno);
    }
  };
  co_return co_await run_local(pool_, std::move(job));
}

awaitable<std::unique_ptr<PartialFile>> PartialFile::create(asio::thread_pool& pool, fs::path dir, std::string base,
                                                           std::uint64_t first) {
  auto job = [&pool, dir, base, first] {
    for (std::uint64_t n = first;; ++n) {
      fs::path candidate = dir / numbered(base, n);
      if (exists_no_follow(candidate)) continue;
      fs::path partial = partial_path(candidate);
      // Exclusive: an existing file or a link at the partial name is never opened.
      int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) return std::unique_ptr<PartialFile>(new PartialFile(pool, fd, dir, base, n));
      if (errno != EEXIST) throw AppError::os(errno);
    }
  };
  co_return co_await run_local(pool, std::move(job));
}

PartialFile::PartialFile(asio::thread_pool& pool, int fd, fs::path dir, std::string base, std::uint64_t n)
    : pool_(pool), fd_(fd), dir_(std::move(dir)), base_(std::move(base)), n_(n) {
  final_ = dir_ / numbered(base_, n_);
  partial_ = partial_path(final_);
}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
}

awaitable<void> PartialFile::write(std::span<const std::byte> data) {
  if (fd_ < 0) throw AppError::io("file closed");
  auto job = [fd = fd_, data] { write_all(fd, data.data(), data.size()); };
  co_await run_local(pool_, std::move(job));
}

awaitable<void> PartialFile::shutdown() {
  if (fd_ < 0) co_return;
  int fd = std::exchange(fd_, -1);
  auto job = [fd] {
    if (::close(fd) != 0) throw AppError::os(errno);
  };
  co_await run_local(pool_, std::move(job));
}

awaitable<fs::path> PartialFile::publish() {
  co_await shutdown();
  // A name taken since the partial file was made moves the file on to the next number.
  auto job = [dir = dir_, base = base_, n = n_, partial = partial_]() mutable {
    for (;; ++n) {
      fs::path target = dir / numbered(base, n);
      int err = rename_no_replace(partial, target);
      if (err == 0) return std::pair{target, n};
      if (err != EEXIST) throw AppError::os(err);
    }
  };
  auto [target, n] = co_await run_local(pool_, std::move(job));
  final_ = target;
  n_ = n;
  co_return final_;
}

awaitable<void> PartialFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  try {
    auto job = [partial = partial_] { ::unlink(partial.c_str()); };
    co_await run_local(pool_, std::move(job));
  } catch (const std::exception&) {
  }
}

awaitable<void> make_local_dirs(asio::thread_pool& pool, fs::path dir) {
  auto job = [dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw AppError::os(ec);
  };
  co_await run_local(pool, std::move(job));
}

}  // namespace quorvel::files
