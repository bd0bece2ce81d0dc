// The browsing commands and the lease's shared SFTP session.
//
// Lock order: App::conn's locks first (released when it returns), then conns, never held
// across an SFTP request or the opening of a session.
#include "files/commands.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "app/app.hpp"
#include "error/app_error.hpp"
#include "files/list.hpp"
#include "files/open.hpp"
#include "files/walk.hpp"

namespace quorvel {

namespace {
constexpr std::chrono::seconds kBrowseTimeout{60};
constexpr std::uint64_t kCountBound = 100000;
}  // namespace

awaitable<std::shared_ptr<files::SftpSession>> App::sftp(Host& host, const std::string& lease) {
  std::shared_ptr<conn::Conn> c = co_await conn(host, lease);
  if (c->needs_password_change()) throw AppError::password_change();
  {
    auto cached = co_await conns.lock();
    auto it = cached->find(lease);
    // A session whose server has gone (its sftp-server exited, its channel closed) would fail
    // every request: it is replaced below.
    if (it != cached->end() && it->second.conn == c && it->second.sftp && !it->second.sftp->is_closed()) {
      std::shared_ptr<files::SftpSession> shared = it->second.sftp;
      co_return shared;
    }
  }
  std::shared_ptr<files::SftpSession> fresh = co_await files::open(c);
  fresh->set_timeout(kBrowseTimeout);
  std::shared_ptr<files::SftpSession> replaced;  // let go of after the lock
  {
    auto cached = co_await conns.lock();
    auto it = cached->find(lease);
    // Only beside the connection it runs on: one replaced or dropped meanwhile keeps nothing.
    if (it != cached->end() && it->second.conn == c) replaced = std::exchange(it->second.sftp, fresh);
  }
  co_return fresh;
}

awaitable<nlohmann::ordered_json> cmd_fs_home(App& app, Host& host, std::string lease) {
  std::shared_ptr<files::SftpSession> s = co_await app.sftp(host, lease);
  std::string home = co_await s->realpath(".");
  co_return home;
}

awaitable<nlohmann::ordered_json> cmd_fs_list(App& app, Host& host, std::string lease, std::string path) {
  std::shared_ptr<files::SftpSession> s = co_await app.sftp(host, lease);
  std::vector<files::Entry> entries = co_await files::list(*s, files::remote_path(std::move(path)));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(files::to_json(e));
  co_return out;
}

awaitable<nlohmann::ordered_json> cmd_fs_mkdir(App& app, Host& host, std::string lease, std::string dir,
                                               std::string name) {
  std::shared_ptr<files::SftpSession> s = co_await app.sftp(host, lease);
  std::string made = co_await files::mkdir(*s, files::remote_path(std::move(dir)), std::move(name));
  co_return made;
}

awaitable<nlohmann::ordered_json> cmd_fs_count(App& app, Host& host, std::string lease,
                                               std::vector<std::string> paths) {
  std::shared_ptr<files::SftpSession> s = co_await app.sftp(host, lease);
  files::Counts c = co_await files::count(*s, files::remote_paths(std::move(paths)), kCountBound);
  co_return nlohmann::ordered_json::array({c.files, c.folders});
}

awaitable<nlohmann::ordered_json> cmd_fs_delete(App& app, Host& host, std::string lease,
                                                std::vector<std::string> paths) {
  std::shared_ptr<files::SftpSession> s = co_await app.sftp(host, lease);
  std::uint64_t removed = co_await files::delete_paths(*s, files::remote_paths(std::move(paths)));
  co_return removed;
}

}  // namespace quorvel
