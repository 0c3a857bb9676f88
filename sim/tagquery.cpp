/*
 * Turns a tag query into a tree and evaluates that tree against a metric's tags. Parse runs a
 * recursive descent parser over the text and keeps the root; Matches walks the tree, with
 * GlobMatch deciding each tag test. MetricTags builds the list to match against from a metric's
 * name, identity, type and check tags. A query has to come from a successful Parse before Matches
 * is called, since the root is dereferenced unchecked.
 */
#include "sim/tagquery.h"

#include "sim/codec.h"

namespace sim {

// kAnd, kOr and kNot use children, kTag uses category and value. A missing value accepts any
// value, whereas an empty one, as in "a:", matches just tags whose value is empty.
struct TagQuery::Node {
  enum Kind { kAnd, kOr, kNot, kTag } kind = kTag;
  std::vector<std::shared_ptr<const Node>> children;
  std::string category;
  std::optional<std::string> value;
};

namespace {

// One forward pass: pos_ moves past what has been consumed and is also the offset given in error
// messages.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<std::shared_ptr<const TagQuery::Node>> Parse() {
    auto n = Expr();
    if (!n) return n;
    SkipBlanks();
    if (pos_ != s_.size()) return Error("unexpected text");
    return n;
  }

 private:
  base::Result<std::shared_ptr<const TagQuery::Node>> Expr() {
    SkipBlanks();
    for (auto [word, kind] : {std::pair{std::string_view("and("), TagQuery::Node::kAnd},
                              std::pair{std::string_view("or("), TagQuery::Node::kOr},
                              std::pair{std::string_view("not("), TagQuery::Node::kNot}}) {
      // The parenthesis is part of the word, so "and (x)" is read as a category "and " and then
      // fails on the leftover "(".
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        auto node = std::make_shared<TagQuery::Node>();
        node->kind = kind;
        while (true) {
          // An argument is read before any closing parenthesis is looked for, so "and()" fails
          // with an empty category and an operator node has at least one child.
          auto child = Expr();
          if (!child) return child;
          node->children.push_back(*child);
          SkipBlanks();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == ')') {
            ++pos_;
            break;
          }
          return Error("expected \",\" or \")\"");
        }
        // Eval reads children[0] of a kNot node and ignores others, so the count is enforced here.
        if (kind == TagQuery::Node::kNot && node->children.size() != 1) return Error("not() takes one argument");
        return std::shared_ptr<const TagQuery::Node>(node);
      }
    }
    auto node = std::make_shared<TagQuery::Node>();
    auto cat = Part(true);
    if (!cat) return base::Fail(cat.error());
    if (cat->empty()) return Error("empty tag category");
    node->category = std::move(*cat);
    if (pos_ < s_.size() && s_[pos_] == ':') {
      ++pos_;
      auto val = Part(false);
      if (!val) return base::Fail(val.error());
      node->value = std::move(*val);
    }
    return std::shared_ptr<const TagQuery::Node>(node);
  }

  // A category (ends at ':') or a value (ends at ',' or ')').
  base::Result<std::string> Part(bool category) {
    if (s_.substr(pos_).starts_with("b\"")) {
      size_t close = s_.find('"', pos_ + 2);
      if (close == std::string_view::npos) return base::Fail(Error("unterminated b\"...\"").error());
      // The decoded text goes through GlobMatch like plain text, so a * or ? inside it still acts
      // as a wildcard. Encoding serves to carry characters such as commas and parentheses that
      // would end a plain part.
      auto decoded = Base64Decode(s_.substr(pos_ + 2, close - pos_ - 2));
      if (!decoded) return base::Fail(Error("invalid base64 in b\"...\"").error());
      pos_ = close + 1;
      return *decoded;
    }
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // A colon ends a category but not a value: "a:b:c" is category "a" with value "b:c". Blanks
      // before the ending character stay in the part.
      if (c == ',' || c == ')' || c == '(' || (category && c == ':')) break;
      ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }

  std::unexpected<base::Error> Error(std::string_view what) const {
    return base::Failf("invalid tag query at offset {}: {}", pos_, what);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool Eval(const TagQuery::Node& n, const std::vector<Tag>& tags) {
  switch (n.kind) {
    case TagQuery::Node::kAnd:
      for (const auto& c : n.children) {
        if (!Eval(*c, tags)) return false;
      }
      return true;
    case TagQuery::Node::kOr:
      for (const auto& c : n.children) {
        if (Eval(*c, tags)) return true;
      }
      return false;
    case TagQuery::Node::kNot:
      return !Eval(*n.children[0], tags);
    case TagQuery::Node::kTag:
      for (const auto& [cat, val] : tags) {
        // Category and value must match within the same tag; when a category occurs several times,
        // one fitting value is enough.
        if (GlobMatch(n.category, cat) && (!n.value || GlobMatch(*n.value, val))) return true;
      }
      return false;
  }
  return false;
}

void AddTag(std::vector<Tag>& out, std::string_view tag) {
  // Splits at the first colon, so later ones stay in the value; a tag without a colon gets an
  // empty value.
  size_t colon = tag.find(':');
  if (colon == std::string_view::npos) {
    out.emplace_back(std::string(tag), std::string());
  } else {
    out.emplace_back(std::string(tag.substr(0, colon)), std::string(tag.substr(colon + 1)));
  }
}

}  // namespace

base::Result<TagQuery> TagQuery::Parse(std::string_view text) {
  auto root = Parser(text).Parse();
  if (!root) return base::Fail(root.error());
  TagQuery q;
  q.root_ = std::move(*root);
  return q;
}

bool TagQuery::Matches(const std::vector<Tag>& tags) const { return Eval(*root_, tags); }

std::vector<Tag> MetricTags(std::string_view uuid, std::string_view name, std::string_view type,
                            const std::vector<std::string>& check_tags) {
  std::vector<Tag> tags;
  std::string_view base = name;
  size_t st = name.find("|ST[");
  if (st != std::string_view::npos && name.ends_with("]")) {
    base = name.substr(0, st);
    // Drops the four-character opener and the closing bracket: for "m|ST[a:b,c]", st is 1 and the
    // size 11, so 5 characters from offset 5 give "a:b,c".
    std::string_view inner = name.substr(st + 4, name.size() - st - 5);
    while (!inner.empty()) {
      size_t comma = inner.find(',');
      AddTag(tags, inner.substr(0, comma));
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
  }
  for (const auto& t : check_tags) AddTag(tags, t);
  tags.emplace_back("__name", std::string(base));
  tags.emplace_back("__check_uuid", std::string(uuid));
  // A type of "numeric,text" yields two __type tags, so a query for either kind finds the metric.
  while (!type.empty()) {
    size_t comma = type.find(',');
    tags.emplace_back("__type", std::string(type.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    type.remove_prefix(comma + 1);
  }
  return tags;
}

bool GlobMatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // Lets the star match nothing at first, and remembers where it stood and where its run began
      // in the text.
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more byte and matching resumes behind it. For
      // "a*bc" on "abbc", the star first takes nothing, "c" fails against the second "b", then the
      // star takes the first "b" and the rest fits.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Stars left over were skipped as matching nothing; any other remaining pattern byte means the
  // text was too short.
  return pi == p.size();
}

}  // namespace sim
