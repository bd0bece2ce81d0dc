#include <gtest/gtest.h>

#include <future>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "error/app_error.hpp"
#include "support/recording_host.hpp"

namespace quorvel {
namespace {

using nlohmann::json;

class Dispatch : public ::testing::Test {
 protected:
  // Dispatches and waits for the answer; nothing when the name was not taken.
  std::optional<Outcome> call(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    if (!dispatch(app_, host_, name, std::move(args), [promise](Outcome o) { promise->set_value(std::move(o)); }))
      return std::nullopt;
    return future.get();
  }

  Runtime rt_{2, 1};
  App app_{rt_};
  testing::RecordingHost host_;
};

TEST_F(Dispatch, NamesMatchExactly) {
  EXPECT_EQ(command_names().size(), 19u);
  for (std::string name : {"Portal", "portal ", " portal", "", "term-open", "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, json::object()).has_value());
    EXPECT_EQ(command_not_found(name), "Command " + name + " not found");
  }
}

TEST_F(Dispatch, ArgumentsAreDecodedInTableOrder) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  const std::string bad = "invalid args ";
  const std::vector<Case> cases = {
      {"term_resize", {{"id", 1}, {"cols", -1}, {"rows", 2}},
       "invalid args `cols` for command `term_resize`: invalid value: integer `-1`, expected u32"},
      {"term_resize", {{"id", 1}, {"cols", 80.5}, {"rows", 2}},
       "invalid args `cols` for command `term_resize`: invalid type: floating point `80.5`, expected u32"},
      {"term_resize", {{"id", 1}, {"cols", 4294967296ull}, {"rows", 2}},
       "invalid args `cols` for command `term_resize`: invalid value: integer `4294967296`, expected u32"},
      {"term_resize", {{"id", "1"}, {"cols", 1}, {"rows", 2}},
       "invalid args `id` for command `term_resize`: invalid type: string \"1\", expected u32"},
      {"fs_list", {{"lease", "L"}},
       "invalid args `path` for command `fs_list`: command fs_list missing required key path"},
      {"fs_list", json::object(),
       "invalid args `lease` for command `fs_list`: command fs_list missing required key lease"},
      {"fs_list", {{"lease", 5}, {"path", "/"}},
       "invalid args `lease` for command `fs_list`: invalid type: integer `5`, expected a string"},
      {"fs_count", {{"lease", "L"}, {"paths", "a"}},
       "invalid args `paths` for command `fs_count`: invalid type: string \"a\", expected a sequence"},
      {"fs_count", {{"lease", "L"}, {"paths", {"a", nullptr}}},
       "invalid args `paths` for command `fs_count`: invalid type: null, expected a string"},
      {"set_portal", {{"portal", {{"a", 1}}}},
       "invalid args `portal` for command `set_portal`: invalid type: map, expected a string"},
      {"term_write", {{"id", 1}, {"data", true}},
       "invalid args `data` for command `term_write`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    auto out = call(c.cmd, c.args);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->value, c.error);
  }
}

TEST_F(Dispatch, LargestU32AndExtraKeysAreFine) {
  // Decoding succeeds; the body then answers (here: the portal setting and an unknown terminal).
  auto portal = call("portal", {{"anything", {1, 2, 3}}});
  ASSERT_TRUE(portal.has_value());
  EXPECT_TRUE(portal->ok);
  auto resize = call("term_resize", {{"id", 4294967295u}, {"cols", 4294967295u}, {"rows", 0}});
  ASSERT_TRUE(resize.has_value());
  if (!resize->ok) EXPECT_EQ(resize->value.get<std::string>().rfind("invalid args", 0), std::string::npos);
}

TEST_F(Dispatch, BodyErrorsBecomeTheirJsonForm) {
  auto out = call("set_portal", {{"portal", "ftp://x"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->value, "门户地址必须以 https:// 开头");
}

TEST(AppErrorForms, DisplayAndJson) {
  struct Case {
    AppError error;
    std::string display;
    std::string json;
  };
  const std::vector<Case> cases = {
      {AppError::msg("出错了"), "出错了", "出错了"},
      {AppError::msg(""), "", ""},
      {AppError::msg("SIGNED_OUT"), "SIGNED_OUT", "SIGNED_OUT"},
      {AppError::signed_out(), "登录已失效，请重新登录", "SIGNED_OUT"},
      {AppError::password_change(), "首次登录须先修改密码", "PASSWORD_CHANGE"},
      {AppError::http("error sending request for url (https://x/api/v1/app/me)"),
       "网络错误：error sending request for url (https://x/api/v1/app/me)",
       "网络错误：error sending request for url (https://x/api/v1/app/me)"},
      {AppError::os(ENOENT), "No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {AppError::io("own words"), "own words", "own words"},
      {AppError::ssh("Socket error: disconnected"), "SSH：Socket error: disconnected",
       "SSH：Socket error: disconnected"},
      {AppError::sftp("No such file: /x"), "文件操作失败：No such file: /x", "文件操作失败：No such file: /x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_TRUE(c.error.to_json().is_string());
    EXPECT_EQ(c.error.to_json(), c.json);
  }
}

}  // namespace
}  // namespace quorvel
