#include "common/json_validate.h"

#include <cstddef>
#include <string>

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One pass over the document; every step returns false at the first fault.
class Validator {
 public:
  explicit Validator(std::string_view doc)
      : p_(reinterpret_cast<const unsigned char*>(doc.data())), n_(doc.size()) {}

  bool run() {
    skipSpace();
    // Open containers, innermost last; a byte each keeps a million levels cheap.
    std::string open;
    for (;;) {
      if (!startValue(open)) return false;
      // After a complete value: close containers or move on to the next element.
      for (;;) {
        skipSpace();
        if (open.empty()) return i_ == n_;
        if (i_ == n_) return false;
        const unsigned char c = p_[i_];
        const bool inObject = open.back() == '{';
        if (c == (inObject ? '}' : ']')) {
          open.pop_back();
          ++i_;
          continue;
        }
        if (c != ',') return false;
        ++i_;
        skipSpace();
        if (inObject && !memberKey()) return false;
        break;
      }
    }
  }

 private:
  // Reads one scalar, or opens containers down to the first scalar or empty
  // container inside them. An empty container is consumed whole.
  bool startValue(std::string& open) {
    for (;;) {
      if (i_ == n_) return false;
      const unsigned char c = p_[i_];
      if (c != '{' && c != '[') break;
      ++i_;
      skipSpace();
      if (i_ < n_ && p_[i_] == (c == '{' ? '}' : ']')) {
        ++i_;
        return true;
      }
      open.push_back(static_cast<char>(c));
      if (c == '{' && !memberKey()) return false;
    }
    const unsigned char c = p_[i_];
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  // A key, white space, a colon and white space.
  bool memberKey() {
    if (i_ == n_ || p_[i_] != '"' || !string()) return false;
    skipSpace();
    if (i_ == n_ || p_[i_] != ':') return false;
    ++i_;
    skipSpace();
    return true;
  }

  bool string() {
    ++i_;  // the opening quote
    while (i_ < n_) {
      const unsigned char c = p_[i_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ == n_) return false;
      switch (p_[i_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          if (n_ - i_ < 4) return false;
          for (int k = 0; k < 4; ++k) {
            if (!isHex(p_[i_++])) return false;
          }
          break;
        default:
          return false;
      }
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (n_ - i_ < word.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p_ + i_), word.size()) != word) {
      return false;
    }
    i_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (i_ < n_ && p_[i_] == '-') ++i_;
    if (i_ == n_ || !isDigit(p_[i_])) return false;
    if (p_[i_] == '0') {
      ++i_;
    } else {
      skipDigits();
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const size_t start = i_;
    skipDigits();
    return i_ > start;
  }
  void skipDigits() {
    while (i_ < n_ && isDigit(p_[i_])) ++i_;
  }
  void skipSpace() {
    while (i_ < n_ && isSpace(p_[i_])) ++i_;
  }

  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

bool validateJsonDocument(std::string_view doc) { return Validator(doc).run(); }
