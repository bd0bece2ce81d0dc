// Walks over remote trees: counting and deletion. Entries below the given paths are addressed
// by the server's own name bytes, so a name that is not valid UTF-8 is still reached. Links are
// never followed (LSTAT): a link to a folder is one file. Requests go one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "files/sftp.hpp"
#include "util/runtime.hpp"

namespace quorvel::files {

struct Counts {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
};

// Files and folders at and below `paths`, examining at most `bound` entries (reaching it is no
// failure: the counts so far). The work list is a stack: the last path given goes first, and
// the entries of a folder are taken last listed first. Any failed request fails the count.
awaitable<Counts> count(SftpSession& session, std::vector<std::string> paths, std::uint64_t bound);

// Removes `paths` with everything below them, in the order given, each folder after its
// contents; returns how many entries went. "" and "/" fail with "不能删除根目录" when their turn
// comes. The first failure ends the walk; what was removed stays removed.
awaitable<std::uint64_t> delete_paths(SftpSession& session, std::vector<std::string> paths);

}  // namespace quorvel::files
