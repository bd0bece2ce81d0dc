/*
 * Checks which portal addresses are accepted, in what form they come back, and what else in the
 * App changes when an address is set. The first tests call normalize_portal directly on a table of
 * typed text. The PortalFile tests run cmd_portal and cmd_set_portal through run_sync, with
 * portal.txt in a temporary config folder of their own. A test that rewrites the file after an App
 * has already answered builds a second App, so nothing the first one holds can decide the result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/portal.hpp"
#include "error/app_error.hpp"
#include "support/recording_host.hpp"

namespace quorvel {
namespace {

constexpr const char* kPathOrQuery = "请只填写门户的地址，例如 https://quorvel.cloud";

struct NormalizeCase {
  std::string typed;
  std::string expected;  // the stored address, or the error message
  // Selects how expected is read: true compares it with the return value, false with the display
  // text of the AppError that must be thrown.
  bool ok;
};

// An accepted address keeps its typed spelling: capitals, full-width letters and odd IPv4 forms
// come back as they were, with only outer blanks and trailing slashes gone. Trimming "  / // "
// leaves nothing, so it is refused as invalid.
TEST(NormalizePortal, AcceptsAndRefusesAsTyped) {
  const std::vector<NormalizeCase> cases = {
      {" https://portal.example.com///", "https://portal.example.com", true},
      {"\u3000https://portal.example.com/\t\n", "https://portal.example.com", true},
      {"HTTPS://Portal.Example.com", "HTTPS://Portal.Example.com", true},
      {"https://portal.example.com:8443", "https://portal.example.com:8443", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"HTTP://127.0.0.1:1", "HTTP://127.0.0.1:1", true},
      {"http://localhost:8080", "门户地址必须以 https:// 开头", false},
      {"http://127.0.0.2", "门户地址必须以 https:// 开头", false},
      {"ftp://portal.example.com", "门户地址必须以 https:// 开头", false},
      {"localhost:8080", "门户地址必须以 https:// 开头", false},
      {"https://portal.example.com/app", kPathOrQuery, false},
      {"https://portal.example.com/a/b/", kPathOrQuery, false},
      {"https://portal.example.com?", kPathOrQuery, false},
      {"https://portal.example.com/?x=1", kPathOrQuery, false},
      // A fragment would end up inside every URL built by appending to the address.
      {"https://portal.example.com#x", kPathOrQuery, false},
      {"https://portal.example.com/#", kPathOrQuery, false},
      {"https://portal.example.com#///", kPathOrQuery, false},
      {"http://127.0.0.1:8080#a", kPathOrQuery, false},
      {"", "门户地址无效", false},
      {"  / // ", "门户地址无效", false},
      {"portal.example.com", "门户地址无效", false},
      {"https://", "门户地址无效", false},
      {"https://exa mple.com", "门户地址无效", false},
      {"https://portal.example.com:99999", "门户地址无效", false},
      // Read as a browser reads it: international names, the IPv4 forms, the host rules.
      {"https://例子.中国", "https://例子.中国", true},
      {"https://ＰＯＲＴＡＬ.example.com", "https://ＰＯＲＴＡＬ.example.com", true},
      {"https://xn--fsqu00a.xn--fiqs8s:8443", "https://xn--fsqu00a.xn--fiqs8s:8443", true},
      {"http://127.1", "http://127.1", true},
      {"http://0x7f.0.0.1:8080", "http://0x7f.0.0.1:8080", true},
      {"http://2130706433", "http://2130706433", true},
      {"http://0177.0.0.01", "http://0177.0.0.01", true},
      {"http://127.0.0.1.", "http://127.0.0.1.", true},
      {"http://127.0.0.2.", "门户地址必须以 https:// 开头", false},
      {"https://1.2.3.4", "https://1.2.3.4", true},
      {"https://[::1]:8443", "https://[::1]:8443", true},
      {"http://[::ffff:127.0.0.1]", "门户地址必须以 https:// 开头", false},
      {"https://portal.example.com/.", "https://portal.example.com/.", true},
      {"https://portal.example.com/a/..", "https://portal.example.com/a/..", true},
      {"https://portal.example.com\\app", kPathOrQuery, false},
      {"https://999.1.1.1", "门户地址无效", false},
      {"https://1.2.3.4.5", "门户地址无效", false},
      {"https://1.2.3.0x100", "门户地址无效", false},
      {"https://0x100000000", "门户地址无效", false},
      {"https://09.1.1.1", "门户地址无效", false},
      {"https://portal.1", "门户地址无效", false},
      {"https://xn--zz.example.com", "门户地址无效", false},
      {"https://a\u200db.example.com", "门户地址无效", false},
      {"https://exa%zzmple.com", "门户地址无效", false},
      {"https://[::1", "门户地址无效", false},
      {"https://user@", "门户地址无效", false},
      {"https://portal.example.com:8x", "门户地址无效", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    if (c.ok) {
      EXPECT_EQ(normalize_portal(c.typed), c.expected);
    } else {
      try {
        normalize_portal(c.typed);
        // Non-fatal, so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Msg);
        EXPECT_EQ(e.display(), c.expected);
      }
    }
  }
}

TEST(NormalizePortal, DefaultPassesUnchanged) {
  // Pins the length in bytes, so a blank or slash added to the constant by mistake gives 22 and
  // fails.
  EXPECT_EQ(std::string(config::kDefaultPortal).size(), 21u);
  EXPECT_EQ(normalize_portal(config::kDefaultPortal), config::kDefaultPortal);
}

// The folder name holds the process id and the test name, so tests running at the same time do not
// share a file. app_ is built from rt_, so rt_ has to stay declared before it; destruction then
// runs the other way round.
class PortalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qv-portal-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    // Only the path is set here; cfg does not exist until write() or the command under test
    // creates it.
    host_.set_config_dir(root_ / "cfg");
  }
  void TearDown() override {
    std::error_code ec;
    // WriteFailureLeavesStateUnchanged takes the write permission away, and remove_all needs it to
    // delete what lies inside. Errors go to ec because some tests never create the folder.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  void write(const std::string& content) {
    std::filesystem::create_directories(root_ / "cfg");
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next command reads it.
    std::ofstream(root_ / "cfg" / "portal.txt", std::ios::binary) << content;
  }
  // A missing file reads as an empty string.
  std::string read() {
    std::ifstream in(root_ / "cfg" / "portal.txt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string portal() { return testing::run_sync(rt_, cmd_portal(app_, host_)).get<std::string>(); }

  Runtime rt_{2, 1};
  App app_{rt_};
  testing::RecordingHost host_;
  std::filesystem::path root_;
};

TEST_F(PortalFile, MissingBlankOrUnreadableGivesDefault) {
  EXPECT_EQ(portal(), config::kDefaultPortal);
  // The last content holds a valid address behind two bytes that are not UTF-8; the file is then
  // ignored as a whole.
  for (std::string content : {"", "  \n\t", "\xff\xfe https://x.example.com"}) {
    SCOPED_TRACE(content);
    write(content);
    App fresh(rt_);
    EXPECT_EQ(testing::run_sync(rt_, cmd_portal(fresh, host_)).get<std::string>(),
              config::kDefaultPortal);
  }
}

TEST_F(PortalFile, StoredAddressIsTrimmedAndInvalidOneFails) {
  write("  https://stored.example.com/\n");
  EXPECT_EQ(portal(), "https://stored.example.com");

  // An invalid address is treated unlike a blank file: the command fails with the same text as for
  // typed input and does not fall back to the default.
  write("http://localhost:1");
  App fresh(rt_);
  try {
    testing::run_sync(rt_, cmd_portal(fresh, host_));
    FAIL() << "an invalid stored address was used";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "门户地址必须以 https:// 开头");
  }
}

TEST_F(PortalFile, SetPortalStoresWithoutLineEndAndReplacesClient) {
  // Asked first so that app_ has already worked with the default when the address changes; the
  // last line then shows the same App giving the new one.
  EXPECT_EQ(portal(), config::kDefaultPortal);
  auto stored = testing::run_sync(rt_, cmd_set_portal(app_, host_, " https://new.example.com// "));
  EXPECT_EQ(stored, "https://new.example.com");
  EXPECT_EQ(read(), "https://new.example.com");
  EXPECT_EQ(portal(), "https://new.example.com");
}

TEST_F(PortalFile, RefusedAddressChangesNothing) {
  write("https://old.example.com");
  // The address is checked before anything is written, so the old file survives.
  EXPECT_THROW(testing::run_sync(rt_, cmd_set_portal(app_, host_, "https://x.example.com/path")),
               AppError);
  EXPECT_EQ(read(), "https://old.example.com");
}

TEST_F(PortalFile, WriteFailureLeavesStateUnchanged) {
  if (::geteuid() == 0) {
    // root writes through permission bits: make the folder's place a file instead
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "blocker") << "x";
    // The parent of cfg is now a regular file, so creating the folder fails for root too.
    host_.set_config_dir(root_ / "blocker" / "cfg");
  } else {
    std::filesystem::create_directories(root_);
    // Without the write bit cfg cannot be created inside root_, though root_ can still be entered.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_EQ(portal(), config::kDefaultPortal);
  auto client_before = app_.api_slot;
  {
    // The entry is a witness: a reset empties this map. The braces release the lock before the
    // command runs.
    auto terms = testing::run_sync(rt_, app_.terms.lock());
    (*terms)[7] = term::Entry{"lease-1", nullptr};
  }
  try {
    testing::run_sync(rt_, cmd_set_portal(app_, host_, "https://new.example.com"));
    FAIL() << "write did not fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
    // The system's own error number has to stay visible in the message.
    EXPECT_NE(e.display().find("(os error "), std::string::npos) << e.display();
  }
  EXPECT_EQ(app_.api_slot, client_before);
  EXPECT_EQ(portal(), config::kDefaultPortal);
  auto terms = testing::run_sync(rt_, app_.terms.lock());
  EXPECT_EQ(terms->size(), 1u);  // no reset happened
}

TEST_F(PortalFile, NoConfigFolderStillSucceeds) {
  host_.set_config_dir(std::nullopt);
  EXPECT_EQ(testing::run_sync(rt_, cmd_set_portal(app_, host_, "https://new.example.com")),
            "https://new.example.com");
  // The address was returned but stored nowhere, so the next question gives the default again.
  EXPECT_EQ(portal(), config::kDefaultPortal);
}

// An unchanged address is no shortcut: terminals, transfers and the client are reset as for a new
// one.
TEST_F(PortalFile, SettingTheSameAddressStillResets) {
  write("https://same.example.com");
  EXPECT_EQ(portal(), "https://same.example.com");
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto t = testing::run_sync(rt_, app_.transfers.lock());
    (*t)["t1-1"] = flag;
  }
  {
    auto terms = testing::run_sync(rt_, app_.terms.lock());
    (*terms)[1] = term::Entry{"lease-1", nullptr};
  }
  testing::run_sync(rt_, cmd_set_portal(app_, host_, "https://same.example.com"));
  // A reset stops a transfer by raising its flag and leaves the map entry in place, hence the size
  // of 1 below; terminal entries are removed at once.
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(app_.api_slot, nullptr);
  EXPECT_TRUE(testing::run_sync(rt_, app_.terms.lock())->empty());
  EXPECT_EQ(testing::run_sync(rt_, app_.transfers.lock())->size(), 1u);  // the transfer ends itself
}

}  // namespace
}  // namespace quorvel
