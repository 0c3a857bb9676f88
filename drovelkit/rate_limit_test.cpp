#include "drovelkit/rate_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drovelkit/client.h"
#include "drovelkit/testing_server.h"

namespace drovelkit {
namespace {

using namespace std::chrono_literals;
using Duration = RateLimiter::Duration;

// A clock that moves only when told to (or when the limiter sleeps on it).
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  RateLimiter::Clock clock() const {
    return [t = ns] { return Duration(t->load()); };
  }
  RateLimiter::Sleep sleeper() const {
    return [t = ns](Duration d) { t->fetch_add(d.count()); };
  }
  void advance(Duration d) const { ns->fetch_add(d.count()); }
  Duration now() const { return Duration(ns->load()); }
};

TEST(RateLimiter, BucketStartsEmptyAndBanksAtMostATenthOfASecond) {
  FakeClock c;
  RateLimiter l(1000, c.clock());
  EXPECT_EQ(l.Reserve(500), 500ms);    // nothing banked at the start
  EXPECT_EQ(l.Reserve(1500), 2000ms);  // queued behind the earlier bytes
  c.advance(2s);
  EXPECT_EQ(l.Reserve(0), 0ms);
  c.advance(10s);  // idle: only a tenth of a second's worth is kept
  EXPECT_EQ(l.Reserve(100), 0ms);
  EXPECT_EQ(l.Reserve(250), 250ms);
  EXPECT_EQ(l.Reserve(1), Duration(251'000'000));
}

TEST(RateLimiter, SenderWithPausesKeepsTheRate) {
  // A sender able to go faster than the limit, alternating bodies of half a
  // second's to three seconds' worth with reads of up to 90 ms (banked),
  // holds the rate over a long run.
  FakeClock c;
  const uint64_t rate = 2'000'000;
  RateLimiter l(rate, c.clock(), c.sleeper());
  const Duration start = c.now();
  uint64_t sent = 0;
  for (int i = 0; i < 400; ++i) {
    const uint64_t size = rate / 2 + static_cast<uint64_t>(i % 11) * rate / 4;
    ASSERT_TRUE(l.Take(size));
    sent += size;
    c.advance(Duration(static_cast<int64_t>(i % 10) * 10'000'000));  // reading the next metric
  }
  const double seconds = std::chrono::duration<double>(c.now() - start).count();
  EXPECT_NEAR(static_cast<double>(sent) / seconds / rate, 1.0, 0.01);
}

TEST(RateLimiter, ConcurrentTakersLoseNoBytes) {
  FakeClock c;  // frozen: every byte taken stays owed
  RateLimiter l(1000, c.clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) l.Reserve(100);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(l.Reserve(0), 400s);  // 8 x 500 x 100 bytes at 1000 per second
}

TEST(RateLimiter, TakeEndsEarlyWhenStopped) {
  FakeClock c;
  RateLimiter l(1000, c.clock(), c.sleeper());
  int asked = 0;
  EXPECT_FALSE(l.Take(5000, [&] { return ++asked > 3; }));
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(c.now(), 1s + 150ms);  // three 50 ms naps before the stop

  // The limiter's own interrupt (the run stopping) ends every wait, the
  // paced body's too.
  bool stopping = false;
  l.SetInterrupt([&] { return stopping; });
  BodyPacer body(l, 3000);
  EXPECT_TRUE(body.WaitFor(0));
  stopping = true;
  const Duration before = c.now();
  EXPECT_FALSE(body.WaitFor(body.Piece()));
  EXPECT_FALSE(l.Take(10));
  EXPECT_EQ(c.now(), before);
}

// Bodies of all sizes, one after the other with pauses from none to two
// seconds, go out piece by piece: no one-second window (whatever its start)
// carries more than 1.1 times the rate plus one piece, and the long run holds
// the rate.
TEST(BodyPacer, NoSecondCarriesMoreThanATenthOverTheRate) {
  FakeClock c;
  const uint64_t rate = 20'000;
  RateLimiter l(rate, c.clock(), c.sleeper());
  std::vector<std::pair<Duration, uint64_t>> sent;  // when each piece went out
  uint64_t piece = 0;
  for (int i = 0; i < 60; ++i) {
    const uint64_t size = 1 + static_cast<uint64_t>((i * 7919) % 70'000);
    BodyPacer body(l, size);
    piece = body.Piece();
    for (uint64_t at = 0; at < size;) {
      const uint64_t n = std::min(piece, size - at);
      ASSERT_TRUE(body.WaitFor(at + n));
      sent.emplace_back(c.now(), n);
      at += n;
    }
    EXPECT_EQ(body.Left(), 0ms);
    c.advance(Duration(static_cast<int64_t>(i % 5) * 500'000'000));
  }
  EXPECT_EQ(piece, 1000u);
  uint64_t busiest = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    uint64_t window = 0;
    for (size_t j = i; j < sent.size() && sent[j].first < sent[i].first + 1s; ++j) window += sent[j].second;
    busiest = std::max(busiest, window);
  }
  EXPECT_LE(busiest, rate + rate / 10 + piece);
  EXPECT_GE(busiest, rate);
}

TEST(RateLimiter, SaysOnceWhenAWriteWaitsLong) {
  FakeClock c;
  RateLimiter l(1000, c.clock());
  std::vector<std::pair<uint64_t, Duration>> said;
  l.SetLongWaitNotice(30s, [&](uint64_t bytes, Duration wait) { said.emplace_back(bytes, wait); });
  l.Reserve(10'000);  // 10 s: not worth a word
  EXPECT_TRUE(said.empty());
  BodyPacer big(l, 60'000);  // behind the first: paid for in 70 s
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], std::make_pair(uint64_t{60'000}, Duration(70s)));
  EXPECT_EQ(big.Left(), 70s);
  l.Reserve(60'000);
  EXPECT_EQ(said.size(), 1u);
}

TEST(ParseByteRate, Forms) {
  const std::pair<const char*, uint64_t> good[] = {
      {"0", 0},
      {"1000", 1000},
      {"50MB", 50'000'000},
      {"50mb", 50'000'000},
      {"1.5 MB", 1'500'000},
      {"800kB", 800'000},
      {"800K", 800'000},
      {"2MiB", 2 * 1024 * 1024},
      {"1GB/s", 1'000'000'000},
      {"3 B", 3},
      {"1TiB", 1ull << 40},
      {"0.5KiB", 512},
      {"0.001kB", 1},
      {"2.50kB", 2500},
      {"1000000000000000000", 1'000'000'000'000'000'000},
  };
  for (const auto& [text, want] : good) {
    auto r = ParseByteRate(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }
  // A fraction of a byte per second is refused, however close to a whole one.
  for (const char* text :
       {"", "MB", "-5MB", "5XB", "5 MBB", "1.2.3", "5Mi B", "0.1", "1e3", "10 per second", "0.4", "0.5", "0.9", "1.5",
        "1.0001kB", "0.3KiB", "1000000000000000001", "99999999999999999999TB"}) {
    auto r = ParseByteRate(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_NE(r.error().message().find("invalid byte rate"), std::string::npos);
    }
  }
}

// A body sent under a limit of 20 kB/s reaches a loopback server spread over
// three seconds, not in one burst after a wait: the server records when its
// bytes arrive.
TEST(RateLimiter, ClientSendsTheBodyAtTheRate) {
  testing::TestServer server("A");
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> arrived;
  server.server().Post("/raw",
                       [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                         read([&](const char*, size_t n) {
                           std::lock_guard l(mu);
                           arrived.emplace_back(std::chrono::steady_clock::now(), n);
                           return true;
                         });
                         res.set_content("ok", "text/plain");
                       });
  server.Start();
  const uint64_t rate = 20'000;
  auto limiter = std::make_shared<RateLimiter>(rate);
  HTTPSettings s;
  s.timeout = 2s;  // shorter than the body takes: the pacing adds to it
  s.body_limit = limiter;
  Request req;
  req.method = "POST";
  req.url = URL::Parse(server.url() + "/raw").value();
  req.body = std::string(60'000, 'x');
  const auto started = std::chrono::steady_clock::now();
  auto r = newHTTPClient(s)->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);

  std::lock_guard l(mu);
  size_t total = 0, busiest = 0;
  for (size_t i = 0; i < arrived.size(); ++i) {
    total += arrived[i].second;
    size_t window = 0;
    for (size_t j = i; j < arrived.size() && arrived[j].first < arrived[i].first + 1s; ++j) window += arrived[j].second;
    busiest = std::max(busiest, window);
  }
  EXPECT_EQ(total, 60'000u);
  // 1.1 times the rate, and one network buffer (a piece) of slack.
  EXPECT_LE(busiest, rate + rate / 10 + BodyPacer(*limiter, 0).Piece()) << arrived.size() << " reads";
  EXPECT_GE(arrived.back().first - started, 2500ms);
}

TEST(RateLimiter, StoppedRunEndsAPacedRequestAtOnce) {
  testing::TestServer server("A");
  server.server().Post(".*",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Start();
  std::atomic<bool> stopping{false};
  auto limiter = std::make_shared<RateLimiter>(1000);
  limiter->SetInterrupt([&] { return stopping.load(); });
  HTTPSettings s;
  s.body_limit = limiter;
  auto sender = newHTTPClient(s);
  // Stopped while the body goes out (a minute's worth), then while a body
  // waits behind it before connecting.
  for (const auto after : {300ms, 0ms}) {
    stopping = false;
    std::thread stop([&] {
      std::this_thread::sleep_for(after);
      stopping = true;
    });
    Request req;
    req.method = "POST";
    req.url = URL::Parse(server.url() + "/raw").value();
    req.body = std::string(60'000, 'x');
    const auto started = std::chrono::steady_clock::now();
    auto r = sender->Do(req);
    stop.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kStopped)) << r.error().message();
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("stopped while the body waited for the write rate limit"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, after + 1s);
  }
}

TEST(RateLimiter, ClientPacesEveryAttemptsBody) {
  // Two attempts (the node, then the same node from the active list) of a
  // 300-byte body take 600 bytes; a request without a body takes none.
  testing::TestServer server("A");
  server.server().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  server.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  server.Start();
  FakeClock c;
  auto limiter = std::make_shared<RateLimiter>(1000, c.clock(), c.sleeper());
  auto cfg = NewConfig().value();
  cfg->SetBodyRateLimiter(limiter);
  DrovelClient client(*cfg);
  client.SetSleepFunc([](std::chrono::nanoseconds) {});
  auto node = std::make_shared<DrovelNode>(URL::Parse(server.url()).value());
  client.AddNodes({node});
  client.ActivateNodes({node});

  auto r = client.DoRequest(node, "POST", "/raw", std::string(300, 'x'));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(c.now(), 1s + 600ms);  // the fake sleeps are the only time that passed

  EXPECT_FALSE(client.DoRequest(node, "GET", "/state").ok());
  EXPECT_EQ(c.now(), 1s + 600ms);
  EXPECT_EQ(limiter->Reserve(0), 0ms);
}

}  // namespace
}  // namespace drovelkit
