#include "cmd/sorrel/flag_set.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "cmd/sorrel/commands.h"

namespace sorrel {
namespace {

constexpr char kServeUsage[] =
    "Usage of serve:\n"
    "  -addr string\n"
    "    \tHTTP listen address (default \"127.0.0.1:38789\")\n"
    "  -compat-tools\n"
    "    \texpose deprecated compatibility alias tools\n"
    "  -database string\n"
    "    \tPostgreSQL connection URL for a shared workspace; empty: the SQLite file under the "
    "root\n"
    "  -enable-actions\n"
    "    \tallow registered local actions to execute commands (default true)\n"
    "  -root string\n"
    "    \tSorrel local state root (default \"/srv/state\")\n"
    "  -typed-tools\n"
    "    \tdescribe every tool's arguments for model hosts\n"
    "  -workspace string\n"
    "    \tworkspace name (default \"local-agent\")\n";

class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"SORREL_ROOT", "SORREL_WORKSPACE", "SORREL_ENABLE_ACTIONS", "SORREL_ENABLE_LOCAL_ACTIONS",
          "SORREL_ENABLE_COMPAT_TOOLS", "SORREL_TYPED_TOOLS", "SORREL_DATABASE_URL"}) {
      unsetenv(name);
    }
  }

  Status parse(const std::string& command, const Words& words) {
    errors_.str("");
    flags_ = commonFlags(command, values_, errors_);
    if (command == "serve")
      flags_->addString("addr", &addr_, "127.0.0.1:38789", "HTTP listen address");
    return flags_->parse(words);
  }

  std::ostringstream errors_;
  std::unique_ptr<FlagSet> flags_;
  CommonFlags values_;
  std::string addr_;
};

TEST_F(FlagsTest, UsageListingShowsEffectiveDefaults) {
  setenv("SORREL_ROOT", "/srv/state", 1);
  setenv("SORREL_WORKSPACE", "", 1);
  setenv("SORREL_ENABLE_ACTIONS", " Yes ", 1);
  Status s = parse("serve", {"-h"});
  EXPECT_EQ(s.message(), kHelpRequested);
  EXPECT_EQ(errors_.str(), kServeUsage);
}

TEST_F(FlagsTest, SyntaxForms) {
  ASSERT_TRUE(
      parse("mcp", {"--root", "/r", "-workspace=w", "-enable-actions", "extra", "-x"}).ok());
  EXPECT_EQ(values_.root, "/r");
  EXPECT_EQ(values_.workspace, "w");
  EXPECT_TRUE(values_.enableActions);
  ASSERT_TRUE(parse("mcp", {"-compat-tools=T", "--", "-nope"}).ok());
  EXPECT_TRUE(values_.compatTools);
  ASSERT_TRUE(parse("mcp", {"-root", "-workspace"}).ok());
  EXPECT_EQ(values_.root, "-workspace") << "a text flag takes the next word whatever it is";
}

TEST_F(FlagsTest, ProblemsAreReportedWithTheListing) {
  struct Case {
    Words words;
    const char* message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-enable-actions=yes"}, "invalid boolean value \"yes\" for -enable-actions: parse error"},
      {{"---root"}, "bad flag syntax: ---root"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Status s = parse("serve", c.words);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(errors_.str().rfind(std::string(c.message) + "\nUsage of serve:\n", 0), 0u)
        << errors_.str();
  }
}

TEST_F(FlagsTest, EnvironmentPrecedence) {
  setenv("SORREL_ENABLE_ACTIONS", "0", 1);
  setenv("SORREL_ENABLE_LOCAL_ACTIONS", "on", 1);
  ASSERT_TRUE(parse("mcp", {}).ok());
  EXPECT_TRUE(values_.enableActions);
  ASSERT_TRUE(parse("mcp", {"-enable-actions=false"}).ok());
  EXPECT_FALSE(values_.enableActions);
  for (const char* no : {"0", "false", "no", "off", "y", ""}) {
    setenv("SORREL_ENABLE_COMPAT_TOOLS", no, 1);
    EXPECT_FALSE(envBool("SORREL_ENABLE_COMPAT_TOOLS")) << no;
  }
  setenv("SORREL_ENABLE_COMPAT_TOOLS", "\tTRUE\n", 1);
  EXPECT_TRUE(envBool("SORREL_ENABLE_COMPAT_TOOLS"));
  ASSERT_TRUE(parse("mcp", {}).ok());
  EXPECT_FALSE(values_.typedTools);
  setenv("SORREL_TYPED_TOOLS", " On ", 1);
  ASSERT_TRUE(parse("mcp", {}).ok());
  EXPECT_TRUE(values_.typedTools);
  ASSERT_TRUE(parse("mcp", {"--typed-tools=false"}).ok());
  EXPECT_FALSE(values_.typedTools);
  unsetenv("SORREL_TYPED_TOOLS");
  ASSERT_TRUE(parse("init", {"-typed-tools"}).ok());
  EXPECT_TRUE(values_.typedTools);
  setenv("SORREL_ROOT", "rel/root", 1);
  ASSERT_TRUE(parse("mcp", {}).ok());
  EXPECT_EQ(values_.root, "rel/root");
  EXPECT_EQ(values_.workspace, "local-agent");
}

// The database URL comes from the flag or the environment; the usage listing
// shows the environment's value without its password.
TEST_F(FlagsTest, DatabaseURLFromFlagOrEnvironment) {
  ASSERT_TRUE(parse("smoke", {}).ok());
  EXPECT_EQ(values_.database, "");
  const char* url = "postgresql://team:s3cret@db.example/sorrel?sslmode=require";
  setenv("SORREL_DATABASE_URL", url, 1);
  ASSERT_TRUE(parse("init", {}).ok());
  EXPECT_EQ(values_.database, url);
  ASSERT_TRUE(parse("mcp", {"-database", ""}).ok());
  EXPECT_EQ(values_.database, "") << "an empty flag chooses the SQLite file";
  ASSERT_TRUE(parse("serve", {"--database=host=/run/pg dbname=team"}).ok());
  EXPECT_EQ(values_.database, "host=/run/pg dbname=team");

  EXPECT_EQ(parse("mcp", {"-help"}).message(), kHelpRequested);
  EXPECT_NE(errors_.str().find("  -database string\n    \tPostgreSQL connection URL for a shared "
                               "workspace; empty: the SQLite file under the root (default "
                               "\"postgresql://team@db.example/sorrel?sslmode=require\")\n"),
            std::string::npos)
      << errors_.str();
  EXPECT_EQ(errors_.str().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace sorrel
