#include "drovelkit/node_id.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

namespace drovelkit {
namespace {

// Texts on both sides of the inline limit, copied, moved and assigned into
// one another in every combination.
TEST(NodeID, HoldsAnyTextInlineOrOnTheHeap) {
  std::vector<std::string> texts = {"", "n1", std::string(36, 'u'), std::string(NodeID::kInline, 'i'),
                                    std::string(NodeID::kInline + 1, 'h'), std::string(200, 'l')};
  texts.push_back(std::string("with\0nul", 8));
  for (const std::string& a : texts) {
    const NodeID id(a);
    EXPECT_EQ(id, a);
    EXPECT_EQ(id.size(), a.size());
    EXPECT_EQ(id.c_str()[a.size()], '\0');
    EXPECT_EQ(std::string(id), a);
    EXPECT_EQ(fmt::format("<{}>", id), "<" + a + ">");
    std::ostringstream os;
    os << id;
    EXPECT_EQ(os.str(), a);

    NodeID copy = id;
    EXPECT_EQ(copy, id);
    NodeID moved = std::move(copy);
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from identifier is empty
    for (const std::string& b : texts) {
      NodeID x(b);
      x = id;
      EXPECT_EQ(x, a);
      NodeID y(b);
      y = NodeID(a);
      EXPECT_EQ(y, a);
      NodeID z(b);
      z = z.view().substr(z.size() / 2);  // assigned from its own text
      EXPECT_EQ(z, b.substr(b.size() / 2));
      EXPECT_EQ(NodeID(a) == NodeID(b), a == b);
      EXPECT_EQ(NodeID(a) < NodeID(b), a < b);
    }
    NodeID self(a);
    const NodeID& alias = self;
    self = alias;
    EXPECT_EQ(self, a);
  }
  EXPECT_EQ(NodeID("x"), "x");
  EXPECT_EQ("x", NodeID("x"));
  EXPECT_NE(NodeID("x"), std::string_view("y"));
}

}  // namespace
}  // namespace drovelkit
