/*
 * Walks remote trees with an explicit stack of paths instead of recursion, so depth costs heap
 * rather than nested coroutines. Each popped entry is checked with lstat, and only a real folder
 * is listed and has its entries pushed.
 */
#include "files/walk.hpp"

#include "error/app_error.hpp"
#include "files/list.hpp"

namespace quorvel::files {

awaitable<Counts> count(SftpSession& session, std::vector<std::string> paths, std::uint64_t bound) {
  Counts c;
  std::vector<std::string> work = std::move(paths);
  while (!work.empty()) {
    std::string p = std::move(work.back());
    work.pop_back();
    // Tested before the lstat, so no request is spent beyond the bound; a bound of 0 returns zero
    // counts without asking the server anything.
    if (c.files + c.folders >= bound) break;
    SftpAttrs a = co_await session.lstat(p);
    if (!a.is_dir()) {
      ++c.files;
      continue;
    }
    ++c.folders;
    std::vector<SftpName> names = co_await session.list(p);
    for (const SftpName& n : names)
      if (n.raw != "." && n.raw != "..") work.push_back(join_path(p, n.raw));
  }
  co_return c;
}

awaitable<std::uint64_t> delete_paths(SftpSession& session, std::vector<std::string> paths) {
  std::uint64_t removed = 0;
  for (std::string& given : paths) {
    if (given.empty() || given == "/") throw AppError::msg("不能删除根目录");
    struct Item {
      std::string path;
      bool expanded;
    };
    std::vector<Item> work;
    work.push_back({std::move(given), false});
    while (!work.empty()) {
      Item it = std::move(work.back());
      work.pop_back();
      SftpAttrs a = co_await session.lstat(it.path);
      if (!a.is_dir()) {
        co_await session.remove(it.path);
        ++removed;
      } else if (it.expanded) {
        co_await session.rmdir(it.path);
        ++removed;
      } else {
        std::vector<SftpName> names = co_await session.list(it.path);
        // The folder goes back beneath its entries. For /a holding x and y the stack becomes /a
        // (expanded), x, y: y and x go first, and when /a surfaces again it is empty, as rmdir
        // requires.
        work.push_back({it.path, true});
        for (const SftpName& n : names)
          if (n.raw != "." && n.raw != "..") work.push_back({join_path(it.path, n.raw), false});
      }
    }
  }
  co_return removed;
}

}  // namespace quorvel::files
