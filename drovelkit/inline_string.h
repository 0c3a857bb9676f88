// Short text held inside the object. Placement results are copies of topology
// entries, so an entry's texts (element name, ID, address) keep up to
// kInline characters, a little beyond a UUID's text form or an IPv6 address,
// in place: copying an entry then never allocates nor calls out. Longer texts
// live on the heap. Reads like a string: converts to std::string_view and
// std::string, compares with any text, formats with {fmt} and streams.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace drovelkit {

class InlineString {
 public:
  // Longest text held inline.
  static constexpr size_t kInline = 39;

  InlineString() noexcept { std::memset(inline_, 0, sizeof inline_); }
  InlineString(std::string_view s) { init(s); }
  InlineString(const std::string& s) { init(s); }
  InlineString(const char* s) { init(std::string_view(s)); }

  // Every constructor fills the whole inline buffer, so a copy takes it in
  // one fixed-size move.
  InlineString(const InlineString& o) : size_(o.size_) {
    if (o.heap_ != nullptr) {
      init(o.view());
    } else {
      std::memcpy(inline_, o.inline_, sizeof inline_);
    }
  }
  InlineString(InlineString&& o) noexcept : heap_(o.heap_), size_(o.size_) {
    std::memcpy(inline_, o.inline_, sizeof inline_);
    o.heap_ = nullptr;
    o.size_ = 0;
    o.inline_[0] = '\0';
  }
  InlineString& operator=(const InlineString& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  InlineString& operator=(InlineString&& o) noexcept {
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
  InlineString& operator=(std::string_view s) { return assign(s); }
  InlineString& operator=(const std::string& s) { return assign(s); }
  InlineString& operator=(const char* s) { return assign(std::string_view(s)); }
  ~InlineString() { delete[] heap_; }

  const char* data() const noexcept { return heap_ != nullptr ? heap_ : inline_; }
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept { return size_; }
  size_t length() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  std::string str() const { return std::string(view()); }

  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  friend bool operator==(const InlineString& a, const InlineString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const InlineString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const InlineString& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const InlineString& a, const char* b) noexcept { return a.view() == b; }
  friend auto operator<=>(const InlineString& a, const InlineString& b) noexcept { return a.view() <=> b.view(); }
  friend std::ostream& operator<<(std::ostream& os, const InlineString& s) { return os << s.view(); }

 private:
  void init(std::string_view s) {
    size_ = s.size();
    if (s.size() > kInline) {
      heap_ = new char[s.size() + 1];
      std::memcpy(heap_, s.data(), s.size());
      heap_[s.size()] = '\0';
      std::memset(inline_, 0, sizeof inline_);
    } else {
      std::memcpy(inline_, s.data(), s.size());
      std::memset(inline_ + s.size(), 0, sizeof inline_ - s.size());
    }
  }
  InlineString& assign(std::string_view s) {
    InlineString copy(s);  // s may point into this string
    *this = std::move(copy);
    return *this;
  }

  char* heap_ = nullptr;  // the text when longer than kInline, else null
  size_t size_ = 0;
  char inline_[kInline + 1];
};

}  // namespace drovelkit

template <>
struct fmt::formatter<drovelkit::InlineString> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const drovelkit::InlineString& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
