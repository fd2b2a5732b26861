#include "engine/server_names.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>

namespace kyt {
namespace {

TEST(ServerNamesTest, OnlyConnectionUrisNameAServer) {
  EXPECT_TRUE(IsServerName("postgresql://host/db"));
  EXPECT_TRUE(IsServerName("postgres://host/db"));
  EXPECT_FALSE(IsServerName("/data/postgresql://x.dat"));
  EXPECT_FALSE(IsServerName("kyt.dat"));
  EXPECT_FALSE(IsServerName("POSTGRESQL://host/db"));  // libpq takes the scheme in lower case only
}

struct PasswordCase {
  const char* name;
  const char* connection;
  const char* shown;
  std::vector<std::string> passwords;  // longest first
};

const PasswordCase kPasswordCases[] = {
    {"user information", "postgresql://user:secret@host:5432/db", "postgresql://user@host:5432/db", {"secret"}},
    {"no password", "postgres://user@host/db", "postgres://user@host/db", {}},
    {"password parameter, encoded @", "postgresql://host/db?user=u&password=p%40ss&sslmode=require",
     "postgresql://host/db?user=u&password=&sslmode=require", {"p%40ss", "p@ss"}},
    {"':' in the password, and a parameter", "postgresql://u:a:b@/db?host=/run/pg&password=x",
     "postgresql://u@/db?host=/run/pg&password=", {"a:b", "x"}},
    {"@ in a socket directory", "postgresql:///db?host=/tmp/with@sign", "postgresql:///db?host=/tmp/with@sign", {}},
    {"empty password", "postgresql://u:@host/db", "postgresql://u@host/db", {}},
    {"? in the password", "postgresql://qa:pa?ss99@/team3?host=/run/pg", "postgresql://qa@/team3?host=/run/pg",
     {"pa?ss99"}},
    {"? and & in the password, no host", "postgresql://qa:pa?x=1&y@/db", "postgresql://qa@/db",
     {"pa?x=1&y", "pa?x=1", "pa?x", "y"}},
    {"encoded ? and &", "postgresql://qa:p%3Fw%26d@h/db", "postgresql://qa@h/db", {"p%3Fw%26d", "p?w&d"}},
    {"raw @ in the password", "postgresql://qa:Pw@Ss@h/db", "postgresql://qa@h/db", {"Pw@Ss", "Pw", "Ss"}},
    {"raw @, a query with @ after", "postgresql://qa:pw@h?host=/tmp/with@sign",
     "postgresql://qa@h?host=/tmp/with@sign", {"pw"}},
    {"an abstract socket", "postgresql://qa:pw@@sock/db", "postgresql://qa@@sock/db", {"pw"}},
    {"raw & in the password parameter", "postgresql:///db?host=/run/pg&password=ab&cd&sslmode=require",
     "postgresql:///db?host=/run/pg&password=&sslmode=require", {"ab&cd", "ab", "cd"}},
    {"raw & and = in the password parameter", "postgresql:///db?password=ab&c=d",
     "postgresql:///db?password=", {"ab&c=d", "c=d", "ab", "c"}},
    {"several parameters", "postgresql://u:one@h/db?password=two&application_name=kyt&sslpassword=three",
     "postgresql://u@h/db?password=&application_name=kyt&sslpassword=", {"three", "one", "two"}},
    {"encoded keyword", "postgresql://h/db?pass%77ord=x1", "postgresql://h/db?pass%77ord=", {"x1"}},
    {"password parameter before the @", "postgresql://h?password=a@b", "postgresql://h?password=",
     {"a@b", "a", "b"}},
    {"keyword=value, quoted", "host=/run/pg password='a b\\' c' user=qa", "host=/run/pg password= user=qa",
     {"'a b\\' c'", "a b' c"}},
    {"keyword=value, escaped blank", "password = se\\ cret dbname=x", "password =  dbname=x",
     {"se\\ cret", "se cret"}},
    {"a file name", "/data/kyt.dat", "/data/kyt.dat", {}},
};

TEST(ServerNamesTest, PasswordsAreLeftOut) {
  for (const PasswordCase& c : kPasswordCases) {
    EXPECT_EQ(WithoutPassword(c.connection), c.shown) << c.name;
    EXPECT_EQ(PasswordsIn(c.connection), c.passwords) << c.name;
  }
}

// libpq itself is the judge: whatever password it reads from a connection
// text is among the passwords found and is not in the text shown, and its
// refusal of a text shows none of them.
TEST(ServerNamesTest, LibpqReadsNoPasswordThatIsShown) {
  for (const PasswordCase& c : kPasswordCases) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfoParse(c.connection, &error),
                                                                            PQconninfoFree);
    const std::vector<std::string> found = PasswordsIn(c.connection);
    const std::string shown = WithoutPassword(c.connection);
    if (options == nullptr) {
      ASSERT_NE(error, nullptr) << c.name;
      const std::string message = WithoutPasswordsOf(c.connection, error);
      PQfreemem(error);
      for (const std::string& password : found)
        EXPECT_EQ(message.find(password), std::string::npos) << c.name << ": " << message;
      continue;
    }
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
      const std::string keyword = option->keyword;
      if (option->val == nullptr || *option->val == '\0') continue;
      if (keyword != "password" && keyword != "sslpassword") continue;
      const std::string password = option->val;
      EXPECT_NE(std::find(found.begin(), found.end(), password), found.end()) << c.name << ": " << password;
      EXPECT_EQ(shown.find(password), std::string::npos) << c.name << ": " << shown;
    }
  }
}

TEST(ServerNamesTest, LibpqMessagesShowNoPassword) {
  struct Case {
    const char* connection;
    const char* message;  // as libpq words it
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://u:pw9@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"postgresql://u:pw9@[::1/db\"",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"postgresql://u@[::1/db\""},
      {"postgresql:///db?password=ab&cd", "missing key/value separator \"=\" in URI query parameter: \"cd\"",
       "missing key/value separator \"=\" in URI query parameter: \"***\""},
      {"postgresql:///db?password=ab&cd=1", "invalid URI query parameter: \"cd\"",
       "invalid URI query parameter: \"***\""},
      {"postgresql://u:p@ss9@h.invalid/db", "could not translate host name \"ss9@h.invalid\" to address",
       "could not translate host name \"***@h.invalid\" to address"},
      {"postgresql://u:p%zzq@/db", "invalid percent-encoded token: \"p%zzq\"", "invalid percent-encoded token: \"***\""},
      {"postgresql://u:Sesame@h/db", "password authentication failed for user \"u\"",
       "password authentication failed for user \"u\""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutPasswordsOf(c.connection, c.message), c.shown) << c.connection;
}

TEST(ServerNamesTest, CommandLineTokensHideTheirPasswords) {
  struct Case {
    const char* token;
    const char* shown;
  };
  const Case cases[] = {
      {"-Base=postgresql://u:pw@h/db", "-Base=postgresql://u@h/db"},
      {"-Merge=postgres://v:pw2@h/x", "-Merge=postgres://v@h/x"},
      {"-Base=postgresql://u:pa ss@h/db", "-Base=postgresql://u@h/db"},  // a quoted argument with a blank
      {"-Base=postgresql://qa:pa?ss99@/team3?host=/run/pg", "-Base=postgresql://qa@/team3?host=/run/pg"},
      {"-Base=/data/kyt.dat", "-Base=/data/kyt.dat"},
      {"tree", "tree"},
  };
  for (const Case& c : cases) EXPECT_EQ(HidePasswords(c.token), c.shown) << c.token;
}

}  // namespace
}  // namespace kyt
