/*
 * Tests the limit on expanded reply bodies at two levels: on a BodySink fed directly, and on a
 * DrovelClient talking to loopback servers. The sink tests build payloads with compress and push
 * them through feed, which cuts them up as a network would, so results must not depend on where a
 * piece ends. The client tests serve oversized replies and check which error reaches the caller
 * and whether another node is tried.
 */
#include "drovelkit/body_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "drovelkit/testing_client.h"

namespace drovelkit {
namespace {

using ::testing::HasSubstr;

// `text` compressed whole, as gzip (or as a zlib stream for deflate).
std::string compress(std::string_view text, bool gzip = true) {
  z_stream z{};
  // Window bits of 31 are 15 plus 16, which makes zlib write a gzip header and trailer; plain 15
  // gives the zlib wrapper.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
  // Asked after the init because the bound depends on the wrapper chosen there; it leaves room for
  // the single Z_FINISH call to end the stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds `wire` in pieces of `piece` bytes.
BodySink::Status feed(BodySink& b, std::string_view wire, size_t piece) {
  // The first status other than ok is returned at once, so Finish runs only when every Write
  // succeeded. An empty wire goes straight to Finish. `piece` must not be 0, or the loop would
  // never advance.
  for (size_t i = 0; i < wire.size(); i += piece) {
    auto st = b.Write(wire.data() + i, std::min(piece, wire.size() - i));
    if (st != BodySink::Status::ok) return st;
  }
  return b.Finish();
}

TEST(BodySink, ExpandsWithinTheLimitWhateverThePieces) {
  const std::string text = std::string(5000, 'x') + "end";
  struct Case {
    const char* encoding;
    std::string wire;
    std::string want;
  } cases[] = {
      {"gzip", compress(text), text},
      {" X-GZIP ", compress(text), text},
      {"deflate", compress(text, false), text},
      {"gzip", compress("ab") + compress("cd"), "abcd"},  // two members
      {"gzip, gzip", compress(compress(text)), text},     // applied twice
      {"deflate,identity,gzip", compress(compress(text, false)), text},
      {"gzip", "", ""},
      {"identity", "as it came", "as it came"},
      {"", compress("raw"), compress("raw")},
  };
  for (const auto& c : cases) {
    // One-byte pieces split headers, trailers and the seam between two gzip members; the largest
    // size hands over each wire in one Write.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      std::string out;
      BodySink b(out, text.size() + 3);
      b.SetEncoding(c.encoding);
      EXPECT_EQ(feed(b, c.wire, piece), BodySink::Status::ok) << c.encoding << " " << b.reason();
      EXPECT_EQ(out, c.want) << c.encoding << " piece " << piece;
    }
  }
}

// An announced length makes room once, trusted only up to the limit and a
// bound of its own; a body that lied about its length is still taken whole.
TEST(BodySink, MakesRoomForTheAnnouncedLengthWithinBounds) {
  {
    std::string out;
    BodySink b(out, 1 << 20);
    b.Expect(100000);
    // Taken before the first write, so the last check shows that 15 writes of up to 7000 bytes
    // caused no regrowth.
    const size_t room = out.capacity();
    EXPECT_GE(room, 100000u);
    EXPECT_EQ(feed(b, std::string(100000, 'a'), 7000), BodySink::Status::ok);
    EXPECT_EQ(out.capacity(), room);  // never grown again
  }
  {
    std::string out;
    BodySink b(out, 4096);
    b.Expect(1ull << 40);
    EXPECT_LT(out.capacity(), 8192u);
  }
  {
    std::string out;
    // With the limit as large as the announcement, only kMostReservedAhead can hold the
    // reservation down.
    BodySink b(out, 1ull << 40);
    b.Expect(1ull << 40);
    EXPECT_LE(out.capacity(), BodySink::kMostReservedAhead + 4096);
  }
  {
    std::string out;
    BodySink b(out, 1 << 20);
    b.Expect(10);
    EXPECT_EQ(feed(b, std::string(50000, 'b'), 1000), BodySink::Status::ok);
    EXPECT_EQ(out, std::string(50000, 'b'));
  }
}

TEST(BodySink, StopsAtTheLimitAndRefusesBrokenStreams) {
  const std::string bomb = compress(std::string(64 << 20, ' '));
  // Guards the test's own premise: the wire is hundreds of times smaller than the 64 MiB it
  // expands to.
  ASSERT_LT(bomb.size(), 100'000u);
  std::string out;
  BodySink b(out, 1 << 20);
  b.SetEncoding("gzip");
  EXPECT_EQ(feed(b, bomb, 4096), BodySink::Status::tooLarge);
  EXPECT_EQ(out.size(), size_t{1} << 20);
  EXPECT_LE(out.capacity(), (size_t{1} << 20) + 4096);

  // Exactly at the limit is fine; one byte more is not, compressed or not.
  for (const char* enc : {"gzip", "identity"}) {
    const std::string plain(1000, 'a');
    const std::string wire = std::string_view(enc) == "gzip" ? compress(plain) : plain;
    std::string o1, o2;
    // In the identity case nine pieces bring 900 bytes and the tenth reaches 1000, which fits the
    // first sink and breaks the second's limit of 999.
    BodySink at(o1, 1000), over(o2, 999);
    at.SetEncoding(enc);
    over.SetEncoding(enc);
    EXPECT_EQ(feed(at, wire, 100), BodySink::Status::ok) << enc;
    EXPECT_EQ(feed(over, wire, 100), BodySink::Status::tooLarge) << enc;
  }

  const std::string good = compress("hello world, hello world");
  std::string corrupt = good;
  // A gzip header without optional fields is 10 bytes, so index 12 falls in the compressed data.
  corrupt[12] ^= 0x55;
  struct Case {
    std::string wire;
    const char* reason;
  } broken[] = {
      {good.substr(0, good.size() - 5), "ends early"},
      {good + "trailing", "after the end"},
      {"not gzip at all", "incorrect header check"},
  };
  // The first wire lacks 5 of the 8 trailer bytes, so the text is complete and only the missing
  // stream end gives it away. The second goes on with bytes that do not start another gzip member.
  for (const auto& c : broken) {
    std::string o;
    BodySink rb(o, 1 << 20);
    rb.SetEncoding("gzip");
    EXPECT_EQ(feed(rb, c.wire, 3), BodySink::Status::corrupt) << c.reason;
    EXPECT_THAT(rb.reason(), HasSubstr(c.reason));
  }
  std::string o;
  BodySink rb(o, 1 << 20);
  rb.SetEncoding("gzip");
  // The failure depends on what the flipped bits decode to, so the test only rules out success.
  EXPECT_NE(feed(rb, corrupt, 3), BodySink::Status::ok);
}

// A node on loopback whose replies are a gzip bomb: 64 MiB of blanks in
// about 64 kB.
struct BombNode : testing::OneNodeClient {
  std::string bomb = compress(std::string(64 << 20, ' '));
  explicit BombNode(int64_t limit, std::string name = "A") : OneNodeClient(std::move(name)) {
    // The pattern matches every GET path, so state requests and tag searches alike get the bomb.
    server.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "application/octet-stream");
    });
    auto cfg = NewConfig().value();
    EXPECT_TRUE(cfg->SetMaxReplySize(limit));
    Start(cfg);
  }
};

TEST(ReplyBound, CompressedReplyPastTheLimitFailsAndIsRetriedElsewhere) {
  BombNode a(1 << 20, "A");
  testing::TestServer b("B");
  b.server().Get("/state",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  b.Start();
  auto nb = std::make_shared<DrovelNode>(URL::Parse(b.url()).value());
  a.client->AddNodes({nb});
  a.client->ActivateNodes({nb});

  // Node A fails with the bound, node B answers.
  RequestResult r = a.client->DoRequest(a.node, "GET", "/state");
  ASSERT_TRUE(r) << r.err->message();
  EXPECT_EQ(*r.body, "fine");

  // With B off the active list there is no other node to fall back on, so A's own error reaches
  // the caller.
  a.client->DeactivateNodes({nb});
  r = a.client->DoRequest(a.node, "GET", "/state");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.err->message(), HasSubstr("reply from " + a.url() + " exceeds 1 MiB after decompression"));
  EXPECT_TRUE(r.err->Is("too large"));

  // The default bound lets the same reply through whole.
  BombNode roomy(Config::kDefaultMaxReplySize);
  r = roomy.client->DoRequest(roomy.node, "GET", "/state");
  ASSERT_TRUE(r) << r.err->message();
  EXPECT_EQ(r.body->size(), size_t{64} << 20);
}

TEST(ReplyBound, SearchNamesTheCause) {
  BombNode a(1 << 20);
  FindTagsOptions o;
  auto found = a.client->FindTags(17, "and(__name:*)", o);
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message(), HasSubstr("exceeds 1 MiB after decompression"));
}

TEST(ReplyBound, OversizedHeadersAndTargetsGiveClearErrors) {
  testing::OneNodeClient n;
  n.server.server().Get("/big-header", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Big", std::string(1'000'000, 'h'));
    res.set_content("x", "text/plain");
  });
  // Registered second because httplib takes the first handler that matches; placed earlier, it
  // would answer /big-header too.
  n.server.server().Get(".*",
                        [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  n.Start();
  RequestResult r = n.client->DoRequest(n.node, "GET", "/big-header");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.err->message(), HasSubstr("reply from " + n.url() + " has a header too large to read"));

  // A request target no node could take fails at once, on no node, and the
  // message does not repeat the whole URL.
  const size_t before = n.server.Requests().size();
  // The 5 bytes of "/raw/" plus 1048576 make the 1048581 that the message reports.
  r = n.client->DoRequest(n.node, "GET", "/raw/" + std::string(1 << 20, 'm'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.err->Is(kUnsendable));
  EXPECT_THAT(r.err->message(), HasSubstr("cannot send a request URL of 1048581 bytes"));
  EXPECT_LT(r.err->message().size(), 1000u);
  EXPECT_EQ(n.server.Requests().size(), before);
}

}  // namespace
}  // namespace drovelkit
