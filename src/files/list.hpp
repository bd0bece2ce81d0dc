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
  // Absent when `path` is the entry's path exactly. Otherwise (its name, or the folder's, is
  // not valid UTF-8, so `path` shows U+FFFD) the address() of its path: what the page sends
  // back in place of `path` to reach this entry and no other.
  std::optional<std::string> raw_path;
};

// {"name","path","isDir","isLink","size","mtime","rawPath"} in that order; an absent mtime or
// rawPath is null.
nlohmann::ordered_json to_json(const Entry& e);

// A remote path as the page can send it back: the path itself when it is valid UTF-8, else an
// opaque text (a NUL, which no path holds, and the path's bytes in base64).
std::string address(std::string_view path_bytes);
// The remote path that a path argument of a command names: the bytes of an address() that is
// not text, the argument itself otherwise. A malformed address fails: "无效的路径".
std::string remote_path(std::string arg);
std::vector<std::string> remote_paths(std::vector<std::string> args);

// `folder` and `name` with one "/" between them: none is added when the folder ends with "/",
// and an empty folder gives "/name".
std::string join_path(std::string_view folder, std::string_view name);

// Every entry of `folder` except "." and "..": folders (and links to folders) first, then the
// rest, each group by the lower-case form of the name in code-point order, names equal in it
// in the server's order. Links cost one STAT each on their target; a STAT that fails makes the
// entry a non-folder and never fails the listing. The folder path is sent as given; the
// entries' paths join its text form (U+FFFD for invalid bytes) with their names.
awaitable<std::vector<Entry>> list(SftpSession& session, std::string folder);

// Creates `name` in `dir` (MKDIR with empty attributes) and returns the new path's address(). A name that is
// empty, "." or "..", or holds a "/", is refused before anything is sent: "无效的名称：<name>".
awaitable<std::string> mkdir(SftpSession& session, std::string dir, std::string name);

}  // namespace quorvel::files
