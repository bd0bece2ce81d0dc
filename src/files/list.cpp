#include "files/list.hpp"

#include <algorithm>
#include <utility>

#include "error/app_error.hpp"
#include "util/base64.hpp"
#include "util/lower_case.hpp"
#include "util/text.hpp"

namespace quorvel::files {

nlohmann::ordered_json to_json(const Entry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["path"] = e.path;
  j["isDir"] = e.is_dir;
  j["isLink"] = e.is_link;
  j["size"] = e.size;
  j["mtime"] = e.mtime ? nlohmann::ordered_json(*e.mtime) : nlohmann::ordered_json(nullptr);
  j["rawPath"] = e.raw_path ? nlohmann::ordered_json(*e.raw_path) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string address(std::string_view path_bytes) {
  if (text::is_valid_utf8(path_bytes)) return std::string(path_bytes);
  return std::string(1, '\0') + base64::encode(path_bytes);
}

std::string remote_path(std::string arg) {
  if (arg.empty() || arg.front() != '\0') return arg;
  std::optional<std::string> bytes = base64::decode(std::string_view(arg).substr(1));
  // Only what address() makes: bytes that are not text, and hold no NUL the server would cut
  // the path at.
  if (!bytes || text::is_valid_utf8(*bytes) || bytes->find('\0') != std::string::npos)
    throw AppError::msg("无效的路径");
  return std::move(*bytes);
}

std::vector<std::string> remote_paths(std::vector<std::string> args) {
  for (std::string& a : args) a = remote_path(std::move(a));
  return args;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

// The folder's names, and for each symbolic link among them whether its target is a folder:
// the requests one after another, on the session's answer executor, so that each answer goes
// on with the next request on the thread that read it.
struct Read {
  std::vector<SftpName> names;
  std::vector<bool> link_to_dir;  // by position in `names`
};

awaitable<Read> read_folder(SftpSession& session, const std::string& folder) {
  Read r;
  r.names = co_await session.list(folder);
  r.link_to_dir.resize(r.names.size());
  for (std::size_t i = 0; i < r.names.size(); ++i) {
    const SftpName& n = r.names[i];
    if (n.raw == "." || n.raw == ".." || !n.attrs.is_link()) continue;
    // STAT follows the link: the target decides. The raw name reaches it whatever its bytes.
    try {
      SftpAttrs target = co_await session.stat(join_path(folder, n.raw));
      r.link_to_dir[i] = target.is_dir();
    } catch (const AppError&) {
      // dangling, unreadable or no answer: not a folder
    }
  }
  co_return r;
}

}  // namespace

awaitable<std::vector<Entry>> list(SftpSession& session, std::string folder) {
  Read read = co_await asio::co_spawn(session.answer_executor(), read_folder(session, folder), asio::use_awaitable);
  const std::string shown_folder = text::to_utf8_lossy(folder);
  struct Keyed {
    Entry entry;
    std::string key;
  };
  std::vector<Keyed> rows;
  rows.reserve(read.names.size());
  for (std::size_t i = 0; i < read.names.size(); ++i) {
    SftpName& n = read.names[i];
    if (n.raw == "." || n.raw == "..") continue;
    Entry e;
    e.path = join_path(shown_folder, n.name);
    std::string raw = join_path(folder, n.raw);
    if (raw != e.path) e.raw_path = address(raw);
    e.is_link = n.attrs.is_link();
    e.is_dir = e.is_link ? read.link_to_dir[i] : n.attrs.is_dir();
    e.size = n.attrs.size.value_or(0);
    e.mtime = n.attrs.mtime;
    e.name = std::move(n.name);
    std::string key = text::lower_case(e.name);
    rows.push_back({std::move(e), std::move(key)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;  // std::string compares as unsigned bytes: code-point order for UTF-8
  });
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (Keyed& r : rows) out.push_back(std::move(r.entry));
  co_return out;
}

awaitable<std::string> mkdir(SftpSession& session, std::string dir, std::string name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw AppError::msg("无效的名称：" + name);
  std::string path = join_path(dir, name);
  co_await session.mkdir(path);
  co_return address(path);
}

}  // namespace quorvel::files
