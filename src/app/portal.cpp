#include "app/portal.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <iterator>
#include <system_error>

#include <boost/url/parse.hpp>

#include "api/api.hpp"
#include "app/app.hpp"
#include "app/config.hpp"
#include "error/app_error.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw AppError::os(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw AppError::os(errno);
}

}  // namespace

std::string normalize_portal(std::string_view typed) {
  std::string_view candidate = text::trim_unicode(typed);
  while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);

  const AppError invalid = AppError::msg("门户地址无效");
  auto parsed = boost::urls::parse_absolute_uri(candidate);
  if (!parsed) {
    // An absolute URL may carry a fragment, which parse_absolute_uri refuses.
    parsed = boost::urls::parse_uri(candidate);
    if (!parsed) throw invalid;
  }
  const auto& url = *parsed;
  std::string_view scheme = url.scheme();
  const bool special = ascii_iequals(scheme, "https") || ascii_iequals(scheme, "http");
  // As a browser's parser does: a web address needs a host, and its port must fit.
  if (special) {
    if (!url.has_authority() || url.encoded_host().empty()) throw invalid;
    if (url.has_port() && !url.port().empty()) {
      std::string_view port = url.port();
      std::size_t first = port.find_first_not_of('0');
      if (first != std::string_view::npos && (port.size() - first > 5 || std::stoul(std::string(port.substr(first))) > 65535))
        throw invalid;  // does not fit in 16 bits
    }
  }

  if (!(ascii_iequals(scheme, "https") ||
        (ascii_iequals(scheme, "http") && url.encoded_host() == "127.0.0.1")))
    throw AppError::msg("门户地址必须以 https:// 开头");

  std::string_view path = url.encoded_path();
  // A fragment is refused like a path: the address is the prefix of every request URL.
  if (!(path.empty() || path == "/") || url.has_query() || url.has_fragment())
    throw AppError::msg(std::string("请只填写门户的地址，例如 ") + config::kDefaultPortal);

  return std::string(candidate);
}

std::optional<std::filesystem::path> portal_file(Host& host) {
  auto dir = host.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "portal.txt";
}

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
