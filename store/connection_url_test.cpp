#include "store/connection_url.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <optional>

namespace sorrel {
namespace {

struct Case {
  const char* conninfo;
  const char* cleaned;
  std::vector<std::string> passwords;
};

const Case kCases[] = {
    {"postgresql://alice:s3cret@db.example/team", "postgresql://alice@db.example/team", {"s3cret"}},
    {"postgres://alice:s3cret@h1:5432,h2:5433/team?sslmode=require",
     "postgres://alice@h1:5432,h2:5433/team?sslmode=require",
     {"s3cret"}},
    {"postgresql://alice@db/team?password=s3cret", "postgresql://alice@db/team", {"s3cret"}},
    {"postgresql:///team?host=/run/pg&password=s3cret&application_name=a",
     "postgresql:///team?host=/run/pg&application_name=a",
     {"s3cret"}},
    {"postgresql://db/team?pass%77ord=s3cret&sslpassword=k3y",
     "postgresql://db/team",
     {"s3cret", "k3y"}},
    {"postgresql://al%40ice:p%40ss%3Aw@db/team",
     "postgresql://al%40ice@db/team",
     {"p%40ss%3Aw", "p@ss:w"}},
    {"postgresql://:s3cret@db/team", "postgresql://@db/team", {"s3cret"}},
    {"postgresql://alice:@db/team", "postgresql://alice@db/team", {}},
    {"postgresql://alice@db:5432/team?sslmode=verify-full",
     "postgresql://alice@db:5432/team?sslmode=verify-full",
     {}},
    {"postgresql://", "postgresql://", {}},
    {"host=/run/pg dbname=team user=alice password=s3cret",
     "host=/run/pg dbname=team user=alice",
     {"s3cret"}},
    {"password='x y' host=db", "host=db", {"x y"}},
    {"host=db password = 'it\\'s secret'  dbname=team",
     "host=db dbname=team",
     {"it\\'s secret", "it's secret"}},
    {"host=db sslpassword=k3y password=s3cret", "host=db", {"k3y", "s3cret"}},
    {"password=a\\ b host=db", "host=db", {"a\\ b", "a b"}},
    {"passfile=/home/alice/.pgpass host=db dbname=team",
     "passfile=/home/alice/.pgpass host=db dbname=team",
     {}},
    {"host=db dbname=team", "host=db dbname=team", {}},
    {"", "", {}},
    // Texts libpq refuses are cleaned all the same.
    {"postgresql://alice:p%zz@db/team", "postgresql://alice@db/team", {"p%zz"}},
    {"host=db password='unterminated", "host=db", {"unterminated"}},
};

TEST(ConnectionURL, RemovesEveryPassword) {
  for (const Case& c : kCases) {
    EXPECT_EQ(removePassword(c.conninfo), c.cleaned) << c.conninfo;
    EXPECT_EQ(passwordsIn(c.conninfo), c.passwords) << c.conninfo;
  }
}

// libpq's own reading of a text: the value of a setting, if the text is valid.
std::optional<std::string> settingOf(const std::string& conninfo, std::string_view keyword,
                                     bool* valid) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  *valid = options != nullptr;
  std::optional<std::string> value;
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (o->keyword == keyword && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

TEST(ConnectionURL, AgreesWithLibpq) {
  for (const Case& c : kCases) {
    for (const char* keyword : {"password", "sslpassword"}) {
      bool valid = false;
      std::optional<std::string> secret = settingOf(c.conninfo, keyword, &valid);
      if (!valid) continue;
      if (secret && !secret->empty()) {
        EXPECT_NE(std::find(c.passwords.begin(), c.passwords.end(), *secret), c.passwords.end())
            << c.conninfo << " holds the " << keyword << " " << *secret;
      }
      std::optional<std::string> left = settingOf(removePassword(c.conninfo), keyword, &valid);
      EXPECT_TRUE(valid) << removePassword(c.conninfo);
      EXPECT_TRUE(!left || left->empty()) << c.conninfo << " keeps " << *left;
    }
    bool valid = false;
    std::optional<std::string> user = settingOf(c.conninfo, "user", &valid);
    if (valid) {
      EXPECT_EQ(settingOf(removePassword(c.conninfo), "user", &valid), user) << c.conninfo;
    }
  }
}

TEST(ConnectionURL, MessagesLoseTheConnectionTextsSecrets) {
  std::string conninfo = "postgresql://alice:p%40ss@db/team?sslpassword=k3y";
  EXPECT_EQ(withoutSecrets("invalid percent-encoded token: \"p%40ss\"", conninfo),
            "invalid percent-encoded token: \"[password removed]\"");
  EXPECT_EQ(withoutSecrets("failed for p@ss and k3y", conninfo),
            "failed for [password removed] and [password removed]");
  EXPECT_EQ(withoutSecrets("cannot use " + conninfo, conninfo),
            "cannot use postgresql://alice@db/team");
  EXPECT_EQ(withoutSecrets("nothing secret", "host=db"), "nothing secret");
}

}  // namespace
}  // namespace sorrel
