/*
 * Keeps secrets in a map keyed by the (service, account) pair. One mutex, held for the whole of
 * each method, lets several threads share the store; its contents go with the object.
 */
#include <map>
#include <mutex>
#include <utility>

#include "platform/keychain.hpp"

namespace quorvel::platform {
namespace {

class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> get(const std::string& service, const std::string& account) override {
    std::lock_guard lk(m_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    // The copy is made under the lock, so a later set or remove cannot disturb the caller's
    // string.
    return it->second;
  }
  void set(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lk(m_);
    // Creates the entry or overwrites it, so a pair has one secret at most.
    items_[{service, account}] = secret;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard lk(m_);
    items_.erase({service, account});
  }

 private:
  std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace

std::unique_ptr<Keychain> memory_keychain() { return std::make_unique<MemoryKeychain>(); }

}  // namespace quorvel::platform
