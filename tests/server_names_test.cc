#include "console/server_names.h"

#include <gtest/gtest.h>

namespace kyt {
namespace {

TEST(ServerNamesTest, OnlyConnectionUrisNameAServer) {
  EXPECT_TRUE(IsServerName("postgresql://host/db"));
  EXPECT_TRUE(IsServerName("postgres://host/db"));
  EXPECT_FALSE(IsServerName("/data/postgresql://x.dat"));
  EXPECT_FALSE(IsServerName("kyt.dat"));
  EXPECT_FALSE(IsServerName("POSTGRESQL://host/db"));  // libpq takes the scheme in lower case only
}

TEST(ServerNamesTest, PasswordsAreLeftOut) {
  struct Case {
    const char* uri;
    const char* shown;
    std::vector<std::string> passwords;
  };
  const Case cases[] = {
      {"postgresql://user:secret@host:5432/db", "postgresql://user@host:5432/db", {"secret"}},
      {"postgres://user@host/db", "postgres://user@host/db", {}},
      {"postgresql://host/db?user=u&password=p%40ss&sslmode=require",
       "postgresql://host/db?user=u&password=&sslmode=require", {"p%40ss"}},
      {"postgresql://u:a:b@/db?host=/run/pg&password=x", "postgresql://u@/db?host=/run/pg&password=", {"a:b", "x"}},
      {"postgresql:///db?host=/tmp/with@sign", "postgresql:///db?host=/tmp/with@sign", {}},
      {"postgresql://u:@host/db", "postgresql://u@host/db", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithoutPassword(c.uri), c.shown) << c.uri;
    EXPECT_EQ(PasswordsIn(c.uri), c.passwords) << c.uri;
  }
}

TEST(ServerNamesTest, CommandLinesHideEveryPassword) {
  EXPECT_EQ(HidePasswords("-Add -Base=postgresql://u:pw@h/db -Merge=postgres://v:pw2@h/x /data"),
            "-Add -Base=postgresql://u@h/db -Merge=postgres://v@h/x /data");
  EXPECT_EQ(HidePasswords("-Base=/data/kyt.dat tree"), "-Base=/data/kyt.dat tree");
}

}  // namespace
}  // namespace kyt
