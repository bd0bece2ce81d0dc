#include "term/commands.hpp"

#include "app/not_built.hpp"

namespace quorvel {

awaitable<nlohmann::ordered_json> cmd_term_open(App&, Host&, std::string, std::uint32_t, std::uint32_t) {
  throw not_built("term_open");
  co_return nullptr;
}
void cmd_term_write(App&, Host&, std::uint32_t, std::string, Reply reply) {
  reply({false, not_built("term_write").to_json()});
}
awaitable<nlohmann::ordered_json> cmd_term_resize(App&, Host&, std::uint32_t, std::uint32_t, std::uint32_t) {
  throw not_built("term_resize");
  co_return nullptr;
}
awaitable<nlohmann::ordered_json> cmd_term_close(App&, Host&, std::uint32_t) {
  throw not_built("term_close");
  co_return nullptr;
}

}  // namespace quorvel
