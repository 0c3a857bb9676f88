/*
 * Lends the thread's kept simdjson parser to one lease at a time, makes room for in-place parsing,
 * and finds the end of a first JSON value by a plain scan. The inUse flag decides whether a lease
 * borrows the kept parser or owns a new one, and own_ later tells the destructor which it was.
 */
#include "drovelkit/json.h"

namespace drovelkit {

namespace {

struct KeptJSONParser {
  simdjson::ondemand::parser parser;
  bool inUse = false;
};
thread_local KeptJSONParser tKeptJSONParser;

}  // namespace

JsonParserLease::JsonParserLease() {
  if (tKeptJSONParser.inUse) {
    own_ = std::make_unique<simdjson::ondemand::parser>();
    parser_ = own_.get();
  } else {
    tKeptJSONParser.inUse = true;
    parser_ = &tKeptJSONParser.parser;
  }
}

JsonParserLease::~JsonParserLease() {
  if (own_) return;
  if (tKeptJSONParser.parser.capacity() > kKeptJSONCapacity) tKeptJSONParser.parser = simdjson::ondemand::parser{};
  tKeptJSONParser.inUse = false;
}

void ensureJSONPadding(std::string& buf) {
  if (buf.capacity() < buf.size() + simdjson::SIMDJSON_PADDING) buf.reserve(buf.size() + simdjson::SIMDJSON_PADDING);
}

size_t firstJSONValueLength(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i == n) return n;
  int depth = 0;
  bool inString = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth <= 0) return i + 1;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ',':
      case ':':
        // Ends a bare scalar: for " 12, 3" the scan starts at 1 and returns 3.
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return n;
}

}  // namespace drovelkit
