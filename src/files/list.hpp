// Browsing a remote account: folder listings and folder creation on an SFTP session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/sftp.hpp"
#include "util/runtime.hpp"

namespace quorvel::files {

// One entry of a folder listing, as the page receives it.
struct Entry {
  std::string name;  // as listed (invalid UTF-8 shown as U+FFFD)
  std::string path;  // the listed folder joined with the name
  bool is_dir = false;   // a folder, or a link to one
  bool is_link = false;  // a symbolic link, whatever it points to
  std::uint64_t size = 0;               // 0 when the listing gives none
  std::optional<std::uint32_t> mtime;   // seconds since 1970, absent when the listing gives none
};

// {"name","path","isDir","isLink","size","mtime"} in that order; an absent mtime is null.
nlohmann::ordered_json to_json(const Entry& e);

// `folder` and `name` with one "/" between them: none is added when the folder ends with "/",
// and an empty folder gives "/name".
std::string join_path(std::string_view folder, std::string_view name);

// Every entry of `folder` except "." and "..": folders (and links to folders) first, then the
// rest, each group by the lower-case form of the name in code-point order, names equal in it
// in the server's order. Links cost one STAT each on their target; a STAT that fails makes the
// entry a non-folder and never fails the listing. The folder path is sent as given.
awaitable<std::vector<Entry>> list(SftpSession& session, std::string folder);

// Creates `name` in `dir` (MKDIR with empty attributes) and returns the new path. A name that is
// empty, "." or "..", or holds a "/", is refused before anything is sent: "无效的名称：<name>".
awaitable<std::string> mkdir(SftpSession& session, std::string dir, std::string name);

}  // namespace quorvel::files
