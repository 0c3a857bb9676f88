/*
 * Holds InlineString against std::string as the reference: each text is stored, read back,
 * formatted, streamed, copied and moved. The inner loop takes the same list again as the previous
 * content of the target, so heap text gets overwritten by inline text and the other way round.
 */
#include "drovelkit/inline_string.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

namespace drovelkit {
namespace {

// Texts on both sides of the inline limit, copied, moved and assigned into
// one another in every combination.
TEST(InlineString, HoldsAnyTextInlineOrOnTheHeap) {
  std::vector<std::string> texts = {"",
                                    "n1",
                                    std::string(36, 'u'),
                                    std::string(InlineString::kInline, 'i'),
                                    std::string(InlineString::kInline + 1, 'h'),
                                    std::string(200, 'l')};
  // The length is given since a plain literal would end at the embedded NUL: 4 + 1 + 3 characters
  // make 8.
  texts.push_back(std::string("with\0nul", 8));
  for (const std::string& a : texts) {
    const InlineString id(a);
    EXPECT_EQ(id, a);
    EXPECT_EQ(id.size(), a.size());
    EXPECT_EQ(id.c_str()[a.size()], '\0');
    EXPECT_EQ(std::string(id), a);
    EXPECT_EQ(fmt::format("<{}>", id), "<" + a + ">");
    std::ostringstream os;
    os << id;
    EXPECT_EQ(os.str(), a);

    InlineString copy = id;
    EXPECT_EQ(copy, id);
    InlineString moved = std::move(copy);
    EXPECT_EQ(moved, a);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from string is empty
    for (const std::string& b : texts) {
      InlineString x(b);
      x = id;
      EXPECT_EQ(x, a);
      InlineString y(b);
      y = InlineString(a);
      EXPECT_EQ(y, a);
      InlineString z(b);
      // The source lies inside the buffer being replaced: with 200 characters it starts at offset
      // 100 of the heap block that the assignment frees.
      z = z.view().substr(z.size() / 2);  // assigned from its own text
      EXPECT_EQ(z, b.substr(b.size() / 2));
      EXPECT_EQ(InlineString(a) == InlineString(b), a == b);
      EXPECT_EQ(InlineString(a) < InlineString(b), a < b);
    }
    InlineString self(a);
    const InlineString& alias = self;
    self = alias;
    EXPECT_EQ(self, a);
  }
  EXPECT_EQ(InlineString("x"), "x");
  EXPECT_EQ("x", InlineString("x"));
  EXPECT_NE(InlineString("x"), std::string_view("y"));
}

}  // namespace
}  // namespace drovelkit
