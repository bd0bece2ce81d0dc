// Remote file commands and transfers.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/runtime.hpp"

namespace quorvel {
class App;
class Host;

awaitable<nlohmann::ordered_json> cmd_fs_home(App& app, Host& host, std::string lease);
awaitable<nlohmann::ordered_json> cmd_fs_list(App& app, Host& host, std::string lease, std::string path);
awaitable<nlohmann::ordered_json> cmd_fs_mkdir(App& app, Host& host, std::string lease, std::string dir,
                                       std::string name);
awaitable<nlohmann::ordered_json> cmd_fs_count(App& app, Host& host, std::string lease,
                                       std::vector<std::string> paths);
awaitable<nlohmann::ordered_json> cmd_fs_delete(App& app, Host& host, std::string lease,
                                        std::vector<std::string> paths);
awaitable<nlohmann::ordered_json> cmd_transfer_start(App& app, Host& host, std::string id, std::string lease,
                                             std::string direction, std::vector<std::string> sources,
                                             std::string target);
awaitable<nlohmann::ordered_json> cmd_transfer_cancel(App& app, Host& host, std::string id);

}  // namespace quorvel
