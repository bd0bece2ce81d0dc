// The transfer commands and the transfer task.
//
// A transfer's SFTP session is started on a strand of its own and its task runs there; the
// copy loop after the walk or the listing runs where the session's answers arrive (the
// connection's thread, see SftpSession::answer_executor), so that each answer goes on with the
// next request without waking another thread. The further sessions a download reads a large
// file through are lent by the connection and opened from the copy loop. Local file work goes
// to the blocking pool.
#include "files/commands.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "error/app_error.hpp"
#include "files/list.hpp"
#include "files/open.hpp"
#include "files/transfer.hpp"

namespace quorvel {

namespace {

constexpr std::chrono::seconds kTransferTimeout{120};

using Flag = std::shared_ptr<std::atomic<bool>>;

// One more session of a transfer, lent by its connection while that is still there.
awaitable<files::LentSession> open_more(std::weak_ptr<conn::Conn> weak, std::function<void()> give_back) {
  std::shared_ptr<conn::Conn> c = weak.lock();
  if (!c || c->is_closed()) throw AppError::ssh("Connection closed");
  co_return co_await files::open_lent(c, std::move(give_back), kTransferTimeout);
}

awaitable<void> transfer_task(App& app, Host& host, std::unique_ptr<files::SftpSession> session, std::string id,
                              std::string direction, std::vector<std::string> sources, std::string target,
                              Flag flag, std::weak_ptr<conn::Conn> conn) {
  files::Transfer t(host, id, flag, app.rt.blocking());
  t.open_session = [conn](std::function<void()> give_back) { return open_more(conn, std::move(give_back)); };
  std::optional<AppError> failure;
  try {
    if (direction == "upload")
      co_await files::upload(*session, sources, target, t);
    else if (direction == "download")
      co_await files::download(*session, sources, std::filesystem::path(target), t);
    else
      throw AppError::msg("未知的传输方向");
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError::io(e.what());
  }
  t.finish(failure);
  try {
    co_await session->close();
  } catch (const std::exception&) {
  }
  // A later transfer under the same id has its own flag there: leave its entry alone.
  auto map = co_await app.transfers.lock();
  auto it = map->find(id);
  if (it != map->end() && it->second == flag) map->erase(it);
}

}  // namespace

awaitable<nlohmann::ordered_json> cmd_transfer_start(App& app, Host& host, std::string id, std::string lease,
                                                     std::string direction, std::vector<std::string> sources,
                                                     std::string target) {
  if (sources.empty()) throw AppError::msg("没有选择文件");
  // The remote side's paths may be addresses of names that are not text.
  if (direction == "download")
    sources = files::remote_paths(std::move(sources));
  else if (direction == "upload")
    target = files::remote_path(std::move(target));
  std::shared_ptr<conn::Conn> c = co_await app.conn(host, lease);
  if (c->needs_password_change()) throw AppError::password_change();
  auto strand = asio::make_strand(app.rt.executor());
  std::unique_ptr<files::SftpSession> session =
      co_await asio::co_spawn(strand, files::open(c), asio::use_awaitable);
  session->set_timeout(kTransferTimeout);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto map = co_await app.transfers.lock();
    (*map)[id] = flag;
  }
  asio::co_spawn(strand,
                 transfer_task(app, host, std::move(session), id, std::move(direction), std::move(sources),
                               std::move(target), flag, c),
                 asio::detached);
  co_return nullptr;
}

awaitable<nlohmann::ordered_json> cmd_transfer_cancel(App& app, Host&, std::string id) {
  auto map = co_await app.transfers.lock();
  auto it = map->find(id);
  if (it != map->end()) it->second->store(true);
  co_return nullptr;
}

}  // namespace quorvel
