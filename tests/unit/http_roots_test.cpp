// The portal client's trust list: Mozilla's roots as the distribution ships them, and only those.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "api/http.hpp"

namespace quorvel {
namespace {

// The base64 bodies of the PEM certificates in `pem`, blanks removed.
std::multiset<std::string> certificates(const std::string& pem) {
  std::multiset<std::string> out;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (auto at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    auto stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    std::string body;
    for (char c : pem.substr(at + begin.size(), stop - at - begin.size()))
      if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    out.insert(body);
    at = stop;
  }
  return out;
}

TEST(HttpRoots, TakesEveryCrtFileOfTheFolderAndNothingElse) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-roots-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub.crt");
  std::ofstream(dir / "b.crt") << "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";
  std::ofstream(dir / "a.crt") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::ofstream(dir / "c.pem") << "-----BEGIN CERTIFICATE-----\nCCCC\n-----END CERTIFICATE-----\n";
  std::ofstream(dir / "sub.crt" / "d.crt") << "-----BEGIN CERTIFICATE-----\nDDDD\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(api::roots_from(dir),
            "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(api::roots_from(dir / "missing"), "");
  std::filesystem::remove_all(dir);
}

TEST(HttpRoots, MozillaFolderHoldsThePublicList) {
  // Shipped by the ca-certificates package, one file per authority.
  EXPECT_GT(certificates(api::roots_from(api::kMozillaRoots)).size(), 100u);
}

}  // namespace
}  // namespace quorvel
