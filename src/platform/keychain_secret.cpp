// Placeholder until the Secret Service backend lands.
#include "platform/keychain.hpp"

namespace quorvel::platform {
namespace {

class Unavailable final : public Keychain {
 public:
  std::optional<std::string> get(const std::string&, const std::string&) override { fail(); }
  void set(const std::string&, const std::string&, const std::string&) override { fail(); }
  void remove(const std::string&, const std::string&) override { fail(); }

 private:
  [[noreturn]] static void fail() { throw KeychainError("Secret Service backend not built"); }
};

}  // namespace

std::unique_ptr<Keychain> system_keychain() { return std::make_unique<Unavailable>(); }

}  // namespace quorvel::platform
