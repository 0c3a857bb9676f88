// The XML entry point: one element decoded from a reply body.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "base/error.h"

namespace drovelkit {

// Decodes one XML element from `body`: the document is parsed and its first
// element handed to `fill`. Failures read "failed to decode XML: %w".
template <typename F>
base::Result<void> decodeXML(const std::string* body, F&& fill) {
  if (body == nullptr) return base::Failf("failed to decode XML: EOF");
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(body->data(), body->size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) {
    return base::Fail(base::Error::Wrap("failed to decode XML: ",
                                        base::Error::Format("{} at offset {}", pr.description(), pr.offset)));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail(base::Error::Wrap("failed to decode XML: ", base::Error("EOF")));
  base::Result<void> r = fill(root);
  if (!r) return base::Fail(base::Error::Wrap("failed to decode XML: ", std::move(r.error())));
  return {};
}

}  // namespace drovelkit
