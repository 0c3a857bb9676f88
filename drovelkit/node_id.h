// Node identifiers. Placement results are copies of topology entries, so an
// identifier keeps its text inside the object up to a little beyond the length
// of a UUID's text form: copying one then never allocates. Longer identifiers
// live on the heap. Reads like a string: converts to std::string_view and
// std::string, compares with any text, formats with {fmt} and streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace drovelkit {

class NodeID {
 public:
  // Longest text held inline (a UUID is 36 characters).
  static constexpr size_t kInline = 39;

  NodeID() noexcept { inline_[0] = '\0'; }
  NodeID(std::string_view s) { init(s); }
  NodeID(const std::string& s) { init(s); }
  NodeID(const char* s) { init(std::string_view(s)); }

  NodeID(const NodeID& o) {
    if (o.heap_ != nullptr) {
      init(o.view());
    } else {
      size_ = o.size_;
      std::memcpy(inline_, o.inline_, sizeof inline_);
    }
  }
  NodeID(NodeID&& o) noexcept : heap_(o.heap_), size_(o.size_) {
    std::memcpy(inline_, o.inline_, sizeof inline_);
    o.heap_ = nullptr;
    o.size_ = 0;
    o.inline_[0] = '\0';
  }
  NodeID& operator=(const NodeID& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  NodeID& operator=(NodeID&& o) noexcept {
    if (this != &o) {
      delete[] heap_;
      heap_ = o.heap_;
      size_ = o.size_;
      std::memcpy(inline_, o.inline_, sizeof inline_);
      o.heap_ = nullptr;
      o.size_ = 0;
      o.inline_[0] = '\0';
    }
    return *this;
  }
  NodeID& operator=(std::string_view s) { return assign(s); }
  NodeID& operator=(const std::string& s) { return assign(s); }
  NodeID& operator=(const char* s) { return assign(std::string_view(s)); }
  ~NodeID() { delete[] heap_; }

  const char* data() const noexcept { return heap_ != nullptr ? heap_ : inline_; }
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept { return size_; }
  size_t length() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  std::string str() const { return std::string(view()); }

  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  friend bool operator==(const NodeID& a, const NodeID& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const NodeID& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const NodeID& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const NodeID& a, const char* b) noexcept { return a.view() == b; }
  friend auto operator<=>(const NodeID& a, const NodeID& b) noexcept { return a.view() <=> b.view(); }
  friend std::ostream& operator<<(std::ostream& os, const NodeID& id) { return os << id.view(); }

 private:
  void init(std::string_view s) {
    size_ = s.size();
    char* out = inline_;
    if (s.size() > kInline) out = heap_ = new char[s.size() + 1];
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
  }
  NodeID& assign(std::string_view s) {
    NodeID copy(s);  // s may point into this identifier
    *this = std::move(copy);
    return *this;
  }

  char* heap_ = nullptr;  // the text when longer than kInline, else null
  size_t size_ = 0;
  char inline_[kInline + 1] = {};
};

}  // namespace drovelkit

template <>
struct fmt::formatter<drovelkit::NodeID> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const drovelkit::NodeID& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.view(), ctx);
  }
};
