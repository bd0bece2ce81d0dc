/*
 * Keeps the portal address in a text file and the client built from it in App. Stored, default and
 * newly typed addresses all pass through normalize_portal. A change writes the file first, then
 * ends terminals, transfers and connections, and last drops the client, so that the next App::api
 * call builds one from the stored address.
 */
#include "app/portal.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <iterator>
#include <system_error>

#include "api/api.hpp"
#include "app/app.hpp"
#include "app/config.hpp"
#include "error/app_error.hpp"
#include "util/text.hpp"
#include "util/web_url.hpp"

namespace quorvel {
namespace {

// A missing, unreadable, non-UTF-8 or blank file counts as nothing stored, and App::api then uses
// the default. Text that is readable but no valid address is returned, and normalize_portal
// rejects it there.
std::optional<std::string> read_stored(Host& host) {
  auto path = portal_file(host);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(content) || text::trim_unicode(content).empty())
    return std::nullopt;
  return content;
}

// The whole content of `path`, created or truncated. Throws AppError (Io).
void write_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw AppError::os(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // Interrupted before any byte was written: the same range is tried again. A short write
      // instead advances `done`.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw AppError::os(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that was delayed until then, so its failure counts too.
  if (::close(fd) != 0) throw AppError::os(errno);
}

}  // namespace

std::string normalize_portal(std::string_view typed) {
  std::string_view candidate = text::trim_unicode(typed);
  while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);

  // As a browser reads it (the URL Standard, no base).
  auto url = web_url::parse(candidate);
  if (!url) throw AppError::msg("门户地址无效");

  // Plain http is accepted for the loopback address alone; http with "localhost" is refused.
  if (!(url->scheme == "https" || (url->scheme == "http" && url->host == "127.0.0.1")))
    throw AppError::msg("门户地址必须以 https:// 开头");

  // The parser may give the bare root as no segments or as one empty segment; both count as no
  // path.
  const bool root = url->path.empty() || (url->path.size() == 1 && url->path[0].empty());
  // A fragment is refused like a path: the address is the prefix of every request URL.
  if (!root || url->query || url->fragment)
    throw AppError::msg(std::string("请只填写门户的地址，例如 ") + config::kDefaultPortal);

  return std::string(candidate);
}

std::optional<std::filesystem::path> portal_file(Host& host) {
  auto dir = host.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "portal.txt";
}

// The read lock is released at the end of its block. Holding it while waiting for the write lock
// would block this call on itself.
awaitable<std::shared_ptr<api::Api>> App::api(Host& host) {
  {
    auto read = co_await api_lock.read();
    if (api_slot) co_return api_slot;
  }
  std::string source = read_stored(host).value_or(config::kDefaultPortal);
  std::string address = normalize_portal(source);
  std::shared_ptr<api::Api> client = api::Api::create(std::move(address), host);
  auto write = co_await api_lock.write();
  api_slot = client;
  co_return client;
}

awaitable<void> App::disconnect_all() {
  {
    auto t = co_await terms.lock();
    t->clear();  // releases the channels' sending halves; no close is sent
  }
  {
    auto t = co_await transfers.lock();
    for (auto& [id, flag] : *t) flag->store(true);
  }
  // The map is swapped out under the lock and disconnected after it is released, so other commands
  // need not wait for slow devices.
  std::unordered_map<std::string, Live> taken;
  {
    auto c = co_await conns.lock();
    taken.swap(*c);
  }
  for (auto& [lease, live] : taken) {
    try {
      if (live.conn) co_await live.conn->disconnect();
    } catch (...) {
      // a session that already ended: nothing to tell it
    }
  }
}

awaitable<nlohmann::ordered_json> cmd_portal(App& app, Host& host) {
  auto client = co_await app.api(host);
  co_return client->portal();
}

// The address is validated before anything changes; a bad one throws with the file, the
// connections and the client untouched.
awaitable<nlohmann::ordered_json> cmd_set_portal(App& app, Host& host, std::string portal) {
  std::string address = normalize_portal(portal);
  if (auto path = portal_file(host)) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) throw AppError::os(ec);
    write_file(*path, address);
  }
  co_await app.disconnect_all();
  {
    auto write = co_await app.api_lock.write();
    app.api_slot.reset();
  }
  co_return address;
}

}  // namespace quorvel
