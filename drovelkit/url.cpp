/*
 * Splits URLs into parts and puts them back, resolves references against a base, and handles
 * queries and paths as plain text. Parse lets uriparser judge the text first and then cuts it by
 * hand, so its parts keep their original spelling. resolveURL first tries resolvePlain, which
 * answers simple cases by joining strings and gives none for the rest; those go to
 * resolveURLByParser, which turns the base back into text with String(). The functions keep no
 * state between calls.
 */
#include "drovelkit/url.h"

#include <algorithm>
#include <optional>

#include <uriparser/Uri.h>

#include "base/hex.h"
#include "drovelkit/escape.h"

namespace drovelkit {

namespace {

// Validates `text` as an RFC 3986 URI reference.
bool validURIReference(std::string_view text) {
  UriUriA uri;
  const char* errorPos = nullptr;
  // The text is passed as a begin and end pointer, so the view needs no closing zero byte. An
  // empty text is a valid reference.
  int r = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos);
  uriFreeUriMembersA(&uri);
  return r == URI_SUCCESS;
}

}  // namespace

base::Result<URL> URL::Parse(std::string_view text) {
  if (!validURIReference(text)) return base::Failf("cannot parse URL \"{}\"", text);
  // Component split of RFC 3986 appendix B.
  URL u;
  std::string_view rest = text;
  // The first of the four delimiters decides: a colon after a slash, as in "/a:b", is part of the
  // path and starts no scheme.
  size_t colon = rest.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && rest[colon] == ':') {
    u.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    u.has_authority = true;
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.has_user = true;
      u.user = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    u.host = std::string(authority);
  }
  // The fragment goes before the query, because it may itself hold a "?": "/a#b?c" has the
  // fragment "b?c" and no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Keeps "/a?" apart from "/a". Both have an empty query, but only the first is written back
    // with its "?".
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (has_authority) {
    out += "//";
    if (has_user) {
      out += user;
      out += '@';
    }
    out += host;
    // Parse never leaves such a path behind an authority, but fields set by hand can. Without the
    // slash, host "h" and path "x" would read as the host "hx".
    if (!path.empty() && path[0] != '/') out += '/';
  }
  out += path;
  if (!raw_query.empty() || force_query) {
    out += '?';
    out += raw_query;
  }
  if (has_fragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string URL::Hostname() const {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    // For "[::1]:9" the bracket closes at index 4, so three characters from index 1 give "::1".
    return host.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  size_t c = host.rfind(':');
  return c == std::string::npos ? host : host.substr(0, c);
}

std::string URL::Port() const {
  size_t start = 0;
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    if (end == std::string::npos) return {};
    // Searching from the closing bracket skips the colons inside an IPv6 address: in "[::1]:9" the
    // first colon from index 4 on is the one before the port.
    start = end;
  }
  size_t c = host.find(':', start);
  return c == std::string::npos ? std::string() : host.substr(c + 1);
}

std::string URL::RequestURI() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (!raw_query.empty() || force_query) {
    out += '?';
    out += raw_query;
  }
  return out;
}

namespace {

// Text the parser takes and writes back unchanged: unreserved characters,
// sub-delimiters, ":@/?" and whole percent escapes; and no "#", so that a
// fragment never needs a thought.
bool plainURIText(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isUnreserved(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':  // sub-delimiters
      case ':':
      case '@':
      case '/':
      case '?':
        continue;
      case '%':
        // Both digits must lie inside the text, so "/%4" is not plain. The jump by 2, with the
        // loop's own step, passes the whole escape.
        if (i + 2 < s.size() && base::HexValue(s[i + 1]) >= 0 && base::HexValue(s[i + 2]) >= 0) {
          i += 2;
          continue;
        }
        return false;
      default:
        return false;
    }
  }
  return true;
}

// An absolute path ("/a/b", not "//host") of plain text whose path has no
// "." or ".." segment: resolution keeps it as it stands.
bool plainAbsolutePath(std::string_view ref) {
  if (ref.empty() || ref[0] != '/' || ref.starts_with("//") || !plainURIText(ref)) return false;
  // Only the path is searched for dot segments, as resolution leaves those in a query alone:
  // "/a?b/../c" is plain, "/a/../c" is not.
  std::string_view path = ref.substr(0, ref.find('?'));
  // start may equal the size, so the segment after a final slash is looked at too. It is empty
  // there, and the next step ends the loop.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// A name or IPv4 address, with a port of digits or none.
bool plainHost(std::string_view host) {
  const size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  // Brackets are no name characters, so an IPv6 host goes to the parser. So does "o:", whose port
  // is empty.
  if (name.empty() || !std::all_of(name.begin(), name.end(), nameChar)) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = host.substr(colon + 1);
  return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lower case only; "HTTP" is left to the parser.
bool plainScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The references every request makes, resolved without the parser: a plain
// absolute path against a plain absolute base, or a plain "http(s)://host"
// URL. Anything else, or anything the parser might rewrite or refuse, is
// left to it (none).
std::optional<std::string> resolvePlain(const URL& base, std::string_view ref) {
  if (plainAbsolutePath(ref)) {
    // The base's path and query don't appear in the result, but the parser would refuse a
    // malformed base, so they have to be plain too.
    if (!plainScheme(base.scheme) || !base.has_authority || base.has_user || !plainHost(base.host) ||
        base.has_fragment || !plainURIText(base.path) || !plainURIText(base.raw_query)) {
      return std::nullopt;
    }
    std::string out;
    out.reserve(base.scheme.size() + 3 + base.host.size() + ref.size());
    out.append(base.scheme).append("://").append(base.host).append(ref);
    return out;
  }
  // A whole URL: "http://host[:port]" and an optional plain absolute path.
  const size_t colon = ref.find("://");
  if (colon == std::string_view::npos || !plainScheme(ref.substr(0, colon))) return std::nullopt;
  const std::string_view rest = ref.substr(colon + 3);
  const size_t slash = rest.find('/');
  if (!plainHost(rest.substr(0, slash))) return std::nullopt;
  if (slash != std::string_view::npos && !plainAbsolutePath(rest.substr(slash))) return std::nullopt;
  if (slash == std::string_view::npos && rest.find('?') != std::string_view::npos) return std::nullopt;
  // A reference with its own scheme and host takes nothing from the base, and a plain one has
  // nothing to normalise, so its text is the answer.
  return std::string(ref);
}

}  // namespace

base::Result<std::string> resolveURL(const URL& base, std::string_view ref) {
  if (auto plain = resolvePlain(base, ref)) return std::move(*plain);
  return resolveURLByParser(base, ref);
}

base::Result<std::string> resolveURLByParser(const URL& base, std::string_view ref) {
  // Needs a name of its own: the parsed structure points into this text and doesn't copy it, so
  // the text must live until the last use of baseUri.
  std::string baseText = base.String();
  UriUriA baseUri, refUri, absUri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&refUri, ref.data(), ref.data() + ref.size(), &errorPos) != URI_SUCCESS) {
    uriFreeUriMembersA(&refUri);
    return base::Failf("cannot parse URL reference \"{}\"", ref);
  }
  if (uriParseSingleUriExA(&baseUri, baseText.data(), baseText.data() + baseText.size(), &errorPos) != URI_SUCCESS) {
    uriFreeUriMembersA(&refUri);
    uriFreeUriMembersA(&baseUri);
    return base::Failf("cannot parse URL \"{}\"", baseText);
  }
  std::string out;
  int r = uriAddBaseUriA(&absUri, &refUri, &baseUri);
  if (r == URI_SUCCESS) {
    int chars = 0;
    if (uriToStringCharsRequiredA(&absUri, &chars) == URI_SUCCESS) {
      out.resize(static_cast<size_t>(chars) + 1);
      int written = 0;
      if (uriToStringA(out.data(), &absUri, chars + 1, &written) == URI_SUCCESS) {
        out.resize(static_cast<size_t>(written > 0 ? written - 1 : 0));
      } else {
        // The failure is stored in r instead of returned, so that the three structures below are
        // still freed.
        r = URI_ERROR_OUTPUT_TOO_LARGE;
      }
    }
  }
  uriFreeUriMembersA(&absUri);
  uriFreeUriMembersA(&refUri);
  uriFreeUriMembersA(&baseUri);
  if (r != URI_SUCCESS) return base::Failf("cannot parse URL reference \"{}\" against \"{}\"", ref, baseText);
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [k, vs] : values) {  // std::map keeps keys sorted
    std::string key = QueryEscape(k);
    for (const std::string& v : vs) {
      // Each pair adds at least "=", so a non-empty out means a pair came before, even one with an
      // empty key and value. A key without values adds nothing.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

base::Result<Values> ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the empty pieces left by "&&" or by an "&" at either end.
    if (part.empty()) continue;
    // The first "=" divides, so "a=b=c" has the value "b=c"; a part without one is a key with an
    // empty value. Unescaping comes after the splitting, so an escaped "&" or "=" stays within its
    // key or value.
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    if (!key) return base::Fail(key.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!value) return base::Fail(value.error());
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read position. dotdot is the length of out that ".." may not cut into: the root
  // slash, or the leading ".." elements of a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] was within range, because a "." at the very end is taken by the branch
      // before this one.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element: with "/a/b", w goes from 3 to 2 and "/a"
        // remains. The slash is dropped too, as the next element brings its own.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to remove in a relative path, so ".." itself is kept and protected.
        // "a/../.." first empties out and then becomes "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root slash already separates the first element, so another one is added only after
      // real content. Names such as "..." or ".x" also end up here.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // CleanPath would turn the empty text into ".", so this case returns first.
  if (!any) return "";
  // Cleaning runs over the joined text, so ".." in one element can remove an earlier one: "a" and
  // "../b" give "b".
  return CleanPath(joined);
}

}  // namespace drovelkit
