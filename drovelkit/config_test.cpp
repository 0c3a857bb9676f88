/*
 * Checks the defaults, the bounds of the two time-outs and the treatment of server lists, using
 * NewConfig and the public getters and setters. After a refused value the tests read the setting
 * back, because a failed setter must leave the stored one as it was.
 */
#include "drovelkit/config.h"

#include <gtest/gtest.h>

namespace drovelkit {
namespace {

using namespace std::chrono;

TEST(Config, Defaults) {
  auto cfg = NewConfig().value();
  EXPECT_EQ(cfg->DialTimeout(), milliseconds(500));
  EXPECT_FALSE(cfg->Discover());
  EXPECT_TRUE(cfg->Servers().empty());
  EXPECT_EQ(cfg->Timeout(), seconds(10));
  EXPECT_EQ(cfg->WatchInterval(), seconds(30));
  EXPECT_EQ(cfg->Retries(), 0);
  EXPECT_EQ(cfg->ConnectRetries(), -1);
}

TEST(Config, TimeoutBoundsAndRejectionKeepsValue) {
  struct Case {
    bool dial;
    nanoseconds value;
    bool ok;
  };
  // Both bounds belong to the range, so each is tried exactly and again 1 ns outside it.
  const Case cases[] = {
      {true, nanoseconds(0), true},
      {true, seconds(60), true},
      {true, seconds(60) + nanoseconds(1), false},
      {true, nanoseconds(-1), false},
      {false, nanoseconds(0), true},
      {false, seconds(300), true},
      {false, seconds(300) + nanoseconds(1), false},
      {false, nanoseconds(-1), false},
  };
  for (const Case& c : cases) {
    // A new Config for each case means that a refused value is compared with the default, not with
    // what an earlier case stored.
    auto cfg = NewConfig().value();
    auto r = c.dial ? cfg->SetDialTimeout(c.value) : cfg->SetTimeout(c.value);
    nanoseconds stored = c.dial ? cfg->DialTimeout() : cfg->Timeout();
    if (c.ok) {
      EXPECT_TRUE(r) << c.value.count();
      EXPECT_EQ(stored, c.value);
    } else {
      ASSERT_FALSE(r) << c.value.count();
      EXPECT_EQ(r.error().message(), c.dial ? "invalid dial timeout value" : "invalid timeout value");
      EXPECT_EQ(stored, c.dial ? nanoseconds(milliseconds(500)) : nanoseconds(seconds(10)));
    }
  }
}

TEST(Config, SetServersNamesFirstBadEntryAndKeepsList) {
  auto cfg = NewConfig({"http://a:1", "http://a:1"}).value();
  auto r = cfg->SetServers({"http://b:2/", "http://c:%zz", "::::"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid server address http://c:%zz");
  EXPECT_EQ(cfg->Servers(), (std::vector<std::string>{"http://a:1", "http://a:1"}));

  // The escape %4 lacks its second digit. NewConfig must hand on the error of SetServers
  // unchanged.
  auto bad = NewConfig({"http://h/%4"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid server address http://h/%4");

  // A node named without a scheme (or with another one) is refused with a
  // hint; "localhost:8112" parses as a URL of scheme "localhost".
  for (const char* entry : {"127.0.0.1:8112", "localhost:8112", "ftp://h:1", "http:///x"}) {
    auto r2 = NewConfig({entry});
    ASSERT_FALSE(r2) << entry;
    // The text up to the line break names the entry; the hint comes after it.
    EXPECT_EQ(r2.error().message().substr(0, r2.error().message().find('\n')),
              std::string("invalid server address ") + entry);
    EXPECT_NE(r2.error().message().find("\na server address is an http:// or https:// URL"), std::string::npos);
  }
  EXPECT_EQ(NewConfig({"127.0.0.1:8112"}).error().message(),
            "invalid server address 127.0.0.1:8112\na server address is an http:// or https:// URL, such as "
            "http://127.0.0.1:8112");
  EXPECT_TRUE(NewConfig({"HTTPS://h:1", "http://[::1]:8112/"}));

  // The list is a copy, so adding to it must leave the stored one at two entries.
  std::vector<std::string> got = cfg->Servers();
  got.push_back("http://x");
  EXPECT_EQ(cfg->Servers().size(), 2u);
  EXPECT_TRUE(cfg->SetServers({}));
  EXPECT_TRUE(cfg->Servers().empty());
}

}  // namespace
}  // namespace drovelkit
