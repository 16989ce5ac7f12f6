// A small XML reader for tests: checks that a document is well-formed (one
// root element, matching tags, quoted and unique attributes, only the five
// predefined and numeric entity references, no raw '<' or '&' in text, valid
// UTF-8 without control characters) and returns its element tree with text
// and attribute values decoded. Declarations and comments are skipped;
// DOCTYPE, CDATA and processing instructions past the declaration are
// refused, since the pictures under test use none.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/utf8.h"

namespace tarn_test_support {

// Children keep document order; text joins every direct text run, so text split by a child element
// or comment is concatenated with no separator.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  std::string text;  // all character data directly inside, decoded

  // Linear search returning the first match, or nullptr when the key is absent; the reader refuses
  // repeated keys, so there is at most one.
  [[nodiscard]] const std::string* attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Whether the class attribute lists `token`.
  [[nodiscard]] bool has_class(std::string_view token) const {
    // Tokens are split only on single spaces, so a tab is not a separator and "a  b" yields "a",
    // "" and "b".
    const std::string* classes = attribute("class");
    if (classes == nullptr) return false;
    std::string_view rest = *classes;
    while (!rest.empty()) {
      const std::size_t blank = rest.find(' ');
      if (rest.substr(0, blank) == token) return true;
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
    return false;
  }
  // Every element below this one, depth first.
  void visit(const std::function<void(const XmlElement&)>& f) const {
    // Pre-order: each child is passed to f before its own descendants, and the element it is
    // called on is never passed.
    for (const XmlElement& child : children) {
      f(child);
      child.visit(f);
    }
  }
};

namespace xml_detail {

// A cursor at_ moves forward through a borrowed view, so the text must outlive the reader; every
// error message carries the cursor's byte offset.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<XmlElement, std::string> document() {
    // The whole text is checked for encoding and control characters before any structure is read.
    if (auto checked = check_characters(); !checked) return std::unexpected(checked.error());
    // The declaration is recognised only at byte 0, and its contents are skipped unchecked.
    if (starts("<?xml")) {
      const std::size_t end = text_.find("?>", at_);
      if (end == std::string_view::npos) return fail("unterminated declaration");
      at_ = end + 2;
    }
    if (auto skipped = skip_misc(); !skipped) return std::unexpected(skipped.error());
    if (!starts("<")) return fail("no root element");
    auto root = element();
    if (!root) return root;
    if (auto skipped = skip_misc(); !skipped) return std::unexpected(skipped.error());
    // Only blanks and comments may follow the root element.
    if (at_ != text_.size()) return fail("content after the root element");
    return root;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(std::string(what) + " at byte " + std::to_string(at_));
  }
  bool starts(std::string_view s) const { return text_.substr(at_).starts_with(s); }
  // Names are ASCII only; a name that starts with a digit, '-' or '.', or that holds any byte of
  // 0x80 or above, fails or ends early.
  static bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
  static bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_blanks() {
    while (at_ < text_.size() && blank(text_[at_])) ++at_;
  }

  std::expected<void, std::string> check_characters() {
    for (std::string_view rest = text_; !rest.empty();) {
      // A length of 0 means an invalid sequence; only single bytes below 0x20 are tested for
      // control characters, and tab, LF and CR pass.
      const std::size_t length = tarn_runtime::utf8_sequence_length(rest);
      if (length == 0) return fail("invalid UTF-8");
      const auto c = static_cast<unsigned char>(rest.front());
      if (c < 0x20 && !blank(rest.front())) return fail("control character");
      rest.remove_prefix(length);
    }
    return {};
  }

  // Blanks and comments between top-level items.
  std::expected<void, std::string> skip_misc() {
    while (true) {
      skip_blanks();
      if (!starts("<!--")) return {};
      // The search for "-->" starts after "<!--", so "<!-->" does not close itself.
      const std::size_t end = text_.find("-->", at_ + 4);
      if (end == std::string_view::npos) return fail("unterminated comment");
      at_ = end + 3;
    }
  }

  std::expected<std::string, std::string> name() {
    const std::size_t start = at_;
    if (at_ >= text_.size() || !name_start(text_[at_])) return fail("expected a name");
    while (at_ < text_.size() && name_char(text_[at_])) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }

  // Character data up to `stop`, with entity references decoded.
  std::expected<std::string, std::string> characters(char stop) {
    std::string out;
    // The stop character is left unconsumed; reaching the end of the text also ends the loop, and
    // each caller checks for that.
    while (at_ < text_.size() && text_[at_] != stop) {
      const char c = text_[at_];
      // A raw '<' is refused even inside attribute values, while a raw '>' is accepted.
      if (c == '<') return fail("raw '<'");
      if (c != '&') {
        out.push_back(c);
        ++at_;
        continue;
      }
      // The reference runs to the first ';' ahead, wherever it is.
      const std::size_t end = text_.find(';', at_);
      if (end == std::string_view::npos) return fail("unterminated entity reference");
      const std::string_view entity = text_.substr(at_ + 1, end - at_ - 1);
      static constexpr std::pair<std::string_view, char> kNamed[] = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      bool known = false;
      for (const auto& [n, ch] : kNamed) {
        if (entity == n) {
          out.push_back(ch);
          known = true;
        }
      }
      if (!known) {
        const bool hex = entity.starts_with("#x");
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        // A bare "#", a bare "#x" or a stray digit fails, while "&#65;" and "&#x41;" both decode
        // to 'A'.
        if (!entity.starts_with("#") || digits.empty() ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string_view::npos) {
          return fail("unknown entity &" + std::string(entity) + ";");
        }
        append_utf8(out, static_cast<std::uint32_t>(std::stoul(std::string(digits), nullptr, hex ? 16 : 10)));
      }
      at_ = end + 1;
    }
    return out;
  }

  // Encodes a code point as 1 to 4 UTF-8 bytes; for example, 0xE9 becomes 0xC3 0xA9, and 0x20AC
  // becomes 0xE2 0x82 0xAC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // An element starting at '<'.
  std::expected<XmlElement, std::string> element() {
    XmlElement e;
    // The caller has already seen '<' at the cursor.
    ++at_;
    auto n = name();
    if (!n) return std::unexpected(n.error());
    e.name = std::move(*n);
    while (true) {
      // The start position shows whether any blank was skipped, which is required before every
      // attribute, so <a b="1"c="2"> fails.
      const std::size_t before = at_;
      skip_blanks();
      if (starts("/>")) {
        at_ += 2;
        return e;
      }
      if (starts(">")) {
        ++at_;
        break;
      }
      if (at_ == before) return fail("expected a blank before an attribute");
      auto key = name();
      if (!key) return std::unexpected(key.error());
      if (e.attribute(*key) != nullptr) return fail("attribute " + *key + " repeated");
      // No blanks are allowed around '=', and either quote character may open the value.
      if (!starts("=\"") && !starts("='")) return fail("attribute " + *key + " without a quoted value");
      const char quote = text_[at_ + 1];
      at_ += 2;
      auto value = characters(quote);
      if (!value) return std::unexpected(value.error());
      // The value stops at the matching quote or at the end of the text; the increment consumes
      // the closing quote.
      if (at_ >= text_.size()) return fail("unterminated attribute value");
      ++at_;
      e.attributes.emplace_back(std::move(*key), std::move(*value));
    }
    // Content is read in turns: a text run, then a closing tag, a comment, or a child element.
    while (true) {
      auto text = characters('<');
      if (!text) return std::unexpected(text.error());
      e.text += *text;
      if (at_ >= text_.size()) return fail("unclosed element " + e.name);
      if (starts("</")) {
        at_ += 2;
        auto end = name();
        if (!end) return std::unexpected(end.error());
        if (*end != e.name) return fail("</" + *end + "> closes <" + e.name + ">");
        // Blanks are allowed between an end tag's name and its '>'.
        skip_blanks();
        if (!starts(">")) return fail("expected '>'");
        ++at_;
        return e;
      }
      if (starts("<!--")) {
        const std::size_t end = text_.find("-->", at_ + 4);
        if (end == std::string_view::npos) return fail("unterminated comment");
        at_ = end + 3;
        continue;
      }
      // This refuses DOCTYPE, CDATA and processing instructions inside the root.
      if (starts("<!") || starts("<?")) return fail("unsupported markup");
      // Each nested element recurses once, so nesting depth uses the call stack.
      auto child = element();
      if (!child) return child;
      e.children.push_back(std::move(*child));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace xml_detail

// A new reader is made for each call, so no state carries over between documents.
[[nodiscard]] inline std::expected<XmlElement, std::string> parse_xml(std::string_view text) {
  return xml_detail::Reader(text).document();
}

}  // namespace tarn_test_support
