/*
 * Checks which plugin commands the page may call, and from which window. The compiled-in table
 * maps a command name to its grants, and permits() looks up a command and tests the calling window
 * against them. The tests pin the table's size and shape first, then the answers for single
 * commands, for foreign window names and for the glob matching of window patterns.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

namespace quorvel::shell::permissions {
namespace {

TEST(PagePermissions, TableHoldsTheWindowsGrants) {
  const Table& t = page_table();
  EXPECT_EQ(t.allowed.size(), 99u);
  // 99 commands carry 100 grants because "plugin:dialog|message" holds two, which leaves one for
  // each of the other 98.
  EXPECT_EQ(t.grant_count(), 100u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_EQ(t.allowed.at("plugin:dialog|message").size(), 2u);
  for (const auto& [id, grants] : t.allowed) {
    EXPECT_TRUE(id.starts_with("plugin:")) << id;
    for (const Grant& g : grants) {
      EXPECT_TRUE(g.local) << id;
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << id;
      EXPECT_TRUE(g.webviews.empty()) << id;
    }
  }
}

TEST(PagePermissions, ChecksCallsFromTheMainWindow) {
  struct Case {
    const char* command;
    bool accepted;
  };
  // Names must match exactly: a capital letter, a trailing space or a missing part after the bar
  // is refused like an unknown command.
  const Case cases[] = {
      {"plugin:dialog|save", false},      {"plugin:app|exit", false},
      {"plugin:opener|open_url", false},  {"plugin:window|close", false},
      {"plugin:window|set_title", false}, {"plugin:webview|print", false},
      {"plugin:window|title", true},      {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},    {"plugin:dialog|open", true},
      {"plugin:dialog|message", true},    {"plugin:dialog|ask", false},
      {"plugin:Dialog|open", false},      {"plugin:dialog|open ", false},
      {"plugin:dialog", false},           {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(page_table().permits(c.command, "main"), c.accepted) << c.command;
}

TEST(PagePermissions, OtherWindowsGetNothing) {
  // "*" here is the caller's name, not a pattern, so it must not match the grants for "main".
  for (const char* window : {"", "main2", "Main", "other", "*"}) {
    for (const auto& [id, grants] : page_table().allowed)
      EXPECT_FALSE(page_table().permits(id, window)) << id << " in " << window;
  }
}

TEST(PagePermissions, OnlyShellCommandsGoThroughTheTable) {
  // This command is refused by the table, yet it still counts as a plugin command: the question is
  // who decides, not the answer.
  EXPECT_TRUE(is_plugin_command("plugin:dialog|save"));
  EXPECT_FALSE(is_plugin_command("fs_list"));
  EXPECT_FALSE(is_plugin_command("portal"));
  EXPECT_NE(refusal("plugin:window|close").find("plugin:window|close"), std::string::npos);
}

TEST(PagePermissions, WindowPatternsAreGlobs) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main-2"));
  EXPECT_TRUE(glob_match("main*", "main-2"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  // The pattern has to cover the whole text, so "a*b" fails when the text ends in "c".
  EXPECT_FALSE(glob_match("a*b", "ac"));
}

}  // namespace
}  // namespace quorvel::shell::permissions
