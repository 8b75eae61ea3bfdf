// The configuration files `sorrel init` writes, for a workspace in the SQLite
// file and in a PostgreSQL database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/sorrel/commands.h"
#include "testing/temp_dir.h"

namespace sorrel {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The goose file as it must read; `database` adds its two argument lines.
std::string gooseText(const std::string& root, const std::string& database) {
  std::string program = "\"" + std::filesystem::canonical("/proc/self/exe").string() + "\"";
  std::string text =
      "extensions:\n"
      "  sorrel-local:\n"
      "    enabled: true\n"
      "    type: stdio\n"
      "    name: sorrel-local\n"
      "    cmd: " +
      program +
      "\n"
      "    command: " +
      program +
      "\n"
      "    args:\n"
      "      - mcp\n"
      "      - --root\n"
      "      - \"" +
      root +
      "\"\n"
      "      - --workspace\n"
      "      - \"team\"\n"
      "      - --typed-tools\n";
  if (!database.empty()) text += "      - --database\n      - " + database + "\n";
  return text + "    timeout: 300\n";
}

TEST(InitFiles, NameTheDatabaseWithoutItsPassword) {
  struct Case {
    const char* url;
    const char* inGooseFile;  // as quoted there
  } cases[] = {
      {"", ""},
      {"postgresql://team:s3cret@db.example:5432/sorrel?sslmode=verify-full",
       "\"postgresql://team@db.example:5432/sorrel?sslmode=verify-full\""},
      {"postgresql://team@db.example/sorrel?password=s3cret&application_name=sorrel",
       "\"postgresql://team@db.example/sorrel?application_name=sorrel\""},
      {"host=/run/postgresql dbname=sorrel password='s3cret too'",
       "\"host=/run/postgresql dbname=sorrel\""},
      {"service=\"team\"", "\"service=\\\"team\\\"\""},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    App app(dir.path(), "team", {true, false}, 46);
    app.databaseURL = c.url;
    ASSERT_TRUE(writeLocalConfigs(app).ok());
    EXPECT_EQ(readFile(dir / "goose-sorrel-extension.yaml"), gooseText(dir.path(), c.inGooseFile))
        << c.url;
    // The environment file has no line for the database.
    EXPECT_EQ(readFile(dir / "sorrel-local.env"),
              "SORREL_ROOT=" + dir.path() +
                  "\nSORREL_WORKSPACE=team\nSORREL_ENABLE_ACTIONS=true\n"
                  "SORREL_ENABLE_COMPAT_TOOLS=false\n");
  }
}

// A server that cannot be reached stops the start, before anything is
// created, with a reason that holds no password.
TEST(InitFiles, AnUnreachableDatabaseStopsTheStart) {
  testing::TempDir dir;
  CommonFlags values{dir / "root", "team",
                     false,        false,
                     false,        "postgresql://team:s3cret@/sorrel?host=" + dir / "no-server"};
  auto app = appFromFlags(values);
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.message().rfind("database: connection to server on socket \"" + dir.path() +
                                    "/no-server/.s.PGSQL.5432\" failed: ",
                                0),
            0u)
      << app.message();
  EXPECT_EQ(app.message().find("s3cret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "root"));
}

}  // namespace
}  // namespace sorrel
