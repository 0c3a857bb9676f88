/*
 * Checks that decodeXML hands a well-formed body's root to the callback and prefixes the error for
 * a malformed one.
 */
#include "drovelkit/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace drovelkit {
namespace {

TEST(XML, DecodeHandsOverRootOrFails) {
  std::string doc = "<nodes n=\"3\"/>";
  std::string name;
  EXPECT_TRUE(decodeXML(&doc, [&](pugi::xml_node r) -> base::Result<void> {
    name = r.name();
    return {};
  }));
  EXPECT_EQ(name, "nodes");
  // node is still open when nodes closes, so the parser refuses it.
  std::string broken = "<nodes><node></nodes>";
  auto r = decodeXML(&broken, [](pugi::xml_node) -> base::Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to decode XML: "));
}

}  // namespace
}  // namespace drovelkit
