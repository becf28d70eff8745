// One pass over the text with an explicit stack of open containers, so the
// nesting depth is bounded by memory only.

#include <charconv>
#include <new>
#include <string>
#include <vector>

#include "json/internal/json_parser.h"

namespace livekeep {
namespace {

// Objects alternate between key and value, while arrays stay on value. close_top marks the parent
// kChildClosed so that its next step accepts a single separating comma.
constexpr int kExpectKey = 1;    // object waiting for a key
constexpr int kExpectValue = 2;  // container waiting for a value
constexpr int kChildClosed = 3;  // a child container has just closed

// Only these four count as blanks, so other control characters become part of a token.
inline bool is_blank(char16_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Single quotes delimit strings as well as double quotes.
inline bool is_quote(char16_t c) {
  return c == '"' || c == '\'';
}
inline bool is_digit(char16_t c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for anything else, including the terminating NUL, which is what stops the scans that
// use it.
inline int hex_value(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a backslash at s[i] takes with it: the pair, or six for \u and
// four hex digits. A backslash right before the end takes nothing more, and a
// \u without four hex digits takes only the pair, so a malformed escape never
// swallows a closing quote.
inline size_t escape_length(const char16_t* s, size_t i) {
  if (s[i + 1] == 0) return 1;
  if (s[i + 1] != 'u') return 2;
  // The loop returns at the first non-hex unit, so it never reads past a terminator.
  for (size_t k = 2; k < 6; ++k)
    if (hex_value(s[i + k]) < 0) return 2;
  return 6;
}

// Number check: 0 when the token is no number, else the kind it gives.
int32_t number_kind(const char16_t* p, size_t n) {
  bool first = true;
  int dots = 0, exponents = 0, signs = 0;
  bool is_double = false;
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = p[i];
    if (c <= 32) continue;
    if (first) {
      first = false;
      if (c == '.') {
        ++dots;
        is_double = true;
      } else if (!(c == '+' || c == '-' || is_digit(c))) {
        return 0;
      }
      continue;
    }
    if (is_digit(c)) continue;
    if (c == '.') {
      if (++dots > 1) return 0;
    } else if (c == 'e' || c == 'E') {
      if (++exponents > 1) return 0;
    } else if (c == '+' || c == '-') {
      if (++signs > 1) return 0;
    } else {
      return 0;
    }
    is_double = true;
  }
  if (first) return 0;
  return is_double ? kJsonDouble : kJsonInteger;
}

// Reads an integer token that is nothing but digits (the common case).
inline bool read_plain_digits(const char16_t* p, size_t n, int64_t& value) {
  // Capping at 18 digits keeps v below 10^18, so v*10 + digit cannot overflow. Longer tokens,
  // signs and blanks go to json_read_int64.
  if (n == 0 || n > 18) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  value = v;
  return true;
}

// Reads a double token made only of digits, ".", exponent letters and signs
// (no blanks, no leading "+"), the common case; false leaves it to the
// general conversion.
inline bool read_plain_double(const char16_t* p, size_t n, double& value) {
  char buffer[64];
  // from_chars rejects a leading '+', and the buffer bounds the copy. The whole token must be
  // consumed, so "1.5e" falls back to the general reader.
  if (n == 0 || n > sizeof buffer || p[0] == '+') return false;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] <= 32) return false;
    buffer[i] = static_cast<char>(p[i]);  // the number check allowed ASCII only
  }
  const auto result = std::from_chars(buffer, buffer + n, value);
  return result.ec == std::errc() && result.ptr == buffer + n;
}

// The character that stopped read_value.
enum class TokenEnd { kComma, kClose, kOpenObject, kOpenArray, kEnd };

// `start` is the first significant unit, `count` the units taken, and `stop` the index of the unit
// that ended the token.
struct Token {
  size_t start = 0;
  size_t count = 0;
  size_t stop = 0;
  TokenEnd end = TokenEnd::kEnd;
  bool escapes = false;
};

class Parser {
 public:
  Parser(JsonNode* target, const char16_t* text, int32_t mode)
      : target_(target), s_(text), mode_(mode) {}

  JsonParseOutcome run() {
    // Empty text returns before the target is emptied, so the target keeps its value.
    if (s_[0] == 0) return {kJsonEmptyInput, 0};
    stack_.reserve(1024);
    json_empty(target_);
    size_t i = 0;
    // Braces open containers directly. Other units go to the step function of the innermost
    // container, which may advance `i` past a whole token.
    for (;; ++i) {
      const char16_t c = s_[i];
      if (c == 0) break;
      if (is_blank(c)) continue;
      bool ok;
      if (c == '{' || c == '[') {
        ok = open_container(c == '{' ? kJsonObject : kJsonArray, i, nullptr);
      } else if (stack_.empty()) {
        return top_level_token();
      } else if (stack_.back().node->kind == kJsonArray) {
        ok = array_step(i);
      } else {
        ok = object_step(i);
      }
      if (!ok) return failed();
      // A step can leave `i` on the terminator; breaking here keeps ++i from stepping past it.
      if (s_[i] == 0) break;
    }
    if (!stack_.empty()) {
      code_ = kJsonUnclosed;
      // Reported one past the text's end.
      position_ = text_length() + 1;
      return failed();
    }
    return {kJsonParsed, 0};
  }

 private:
  struct Frame {
    JsonNode* node;
    int state;
  };
  struct PendingKey {
    size_t start;
    size_t count;
    bool escapes;
  };

  // Scans to the NUL on every call.
  size_t text_length() const { return std::char_traits<char16_t>::length(s_); }

  // Records the code and position and returns false, so callers can return its result directly.
  bool fail(int32_t code, size_t position) {
    code_ = code;
    position_ = static_cast<int32_t>(position);
    return false;
  }

  // Every error path ends here, so a partial tree never survives a failure.
  JsonParseOutcome failed() {
    json_empty(target_);
    return {code_, position_};
  }

  // A significant character while no container is open: the whole text is
  // one token. Trailing characters after a closed top-level container always
  // fail, also when scalars are to be ignored.
  JsonParseOutcome top_level_token() {
    // With kJsonIgnoreScalar, a text with no container succeeds and leaves the target null.
    if (!opened_ && (mode_ & kJsonIgnoreScalar)) return {kJsonParsed, 0};
    if (opened_) {
      fail(kJsonBadToken, 0);
      return failed();
    }
    Token whole;
    // The token spans the whole text from index 0, including blanks before the current unit.
    whole.count = text_length();
    for (size_t k = 0; k < whole.count; ++k)
      if (s_[k] == '\\') whole.escapes = true;
    if (!classify(whole, target_)) return failed();
    return {kJsonParsed, 0};
  }

  void push(JsonNode* node, int state) { stack_.push_back({node, state}); }

  // Example: in "[[1]", closing the inner array leaves the outer frame at kChildClosed.
  void close_top() {
    stack_.pop_back();
    if (!stack_.empty()) stack_.back().state = kChildClosed;
  }

  // The unescaped key: a view into the text, or into `scratch` when the key
  // has escapes.
  std::u16string_view key_text(const PendingKey& key, std::u16string& scratch) const {
    const std::u16string_view raw(s_ + key.start, key.count);
    if (!key.escapes) return raw;
    scratch.clear();
    json_unescape(raw, scratch, mode_, true);
    return scratch;
  }

  bool open_container(int32_t kind, size_t position, const PendingKey* key) {
    const int state = kind == kJsonObject ? kExpectKey : kExpectValue;
    // kJsonMaxDepth caps the stack, so depth is limited before memory runs out.
    if (stack_.size() >= kJsonMaxDepth) return fail(kJsonTooDeep, position);
    if (stack_.empty()) {
      // The root is rebuilt only when its kind differs.
      if (target_->kind != kind) {
        if (kind == kJsonObject)
          json_make_object(target_);
        else
          json_make_array(target_);
      }
      opened_ = true;
      push(target_, state);
      return true;
    }
    const Frame& top = stack_.back();
    // A nested container must follow a key and ':', which is when object_step has set
    // kExpectValue; array frames hold that state until a child closes.
    if (top.state != kExpectValue) return fail(kJsonObjectSyntax, position);
    JsonNode* parent = top.node;
    if (parent->kind == kJsonObject) {
      if (!key) return fail(kJsonObjectSyntax, position);
      // An array value needs a key of at least one unit, so a quoted empty key is rejected here,
      // though an object value under it is not.
      if (kind == kJsonArray && key->count == 0) return fail(kJsonObjectSyntax, position);
    }
    const std::u16string_view name = key ? key_text(*key, scratch_) : std::u16string_view();
    // Linked into the tree first, so a failed allocation below leaves nothing
    // behind that the tree does not own.
    JsonNode* child = json_alloc_node(name.size(), 0);
    if (parent->kind == kJsonArray)
      json_append(parent, child);
    else
      child = json_put(parent, name, child);
    if (kind == kJsonObject)
      json_make_object(child);
    else
      json_make_array(child);
    push(child, state);
    return true;
  }

  // Reads a value token from s_[i]; `closer` is "]" in arrays, "}" in objects.
  bool read_value(size_t i, char16_t closer, Token& t) {
    t.start = i;
    char16_t quote = 0;
    for (;; ++i) {
      const char16_t c = s_[i];
      if (quote) {
        // The text ended inside a string.
        if (c == 0) return fail(kJsonOpenQuote, i);
        if (c == '\\') {
          const size_t length = escape_length(s_, i);
          t.count += length;
          i += length - 1;
          t.escapes = true;
          continue;
        }
        if (c == quote) quote = 0;
        ++t.count;
        continue;
      }
      if (c == 0) {
        t.end = TokenEnd::kEnd;
        break;
      }
      if (c == closer) {
        t.end = TokenEnd::kClose;
        break;
      }
      if (c == ',') {
        t.end = TokenEnd::kComma;
        break;
      }
      if (is_blank(c)) {
        if (t.count == 0) t.start = i + 1;
        continue;
      }
      if (is_quote(c)) {
        quote = c;
        ++t.count;
        continue;
      }
      if (c == '{' || c == '[') {
        // A brace after other units, as in "a{", is a bad token reported at the token's start.
        if (t.count > 0) return fail(kJsonBadToken, t.start);
        t.end = c == '{' ? TokenEnd::kOpenObject : TokenEnd::kOpenArray;
        break;
      }
      if (c == '\\') {
        const size_t length = escape_length(s_, i);
        t.count += length;
        i += length - 1;
        t.escapes = true;
        continue;
      }
      ++t.count;
    }
    t.stop = i;
    return true;
  }

  // Gives `node` (null) the value of the token; false with kJsonBadToken.
  bool classify(const Token& t, JsonNode* node) {
    const char16_t* p = s_ + t.start;
    const size_t n = t.count;
    if (n > 0 && is_quote(p[0])) {
      if (n < 2 || p[n - 1] != p[0]) return fail(kJsonBadToken, t.start);
      node->kind = kJsonString;
      if (!t.escapes) {
        node->text.assign(p + 1, n - 2);
        return true;
      }
      std::u16string& out = scratch_;
      out.clear();
      json_unescape(std::u16string_view(p, n), out, mode_, true);
      if (out.size() < 2) return true;
      node->text.assign(std::u16string_view(out).substr(1, out.size() - 2));
      return true;
    }
    const std::u16string_view token(p, n);
    if (token == u"null") return true;
    if (token == u"true" || token == u"false") {
      node->kind = kJsonBool;
      node->value.boolean = p[0] == 't' ? 1 : 0;
      node->text.assign(token);
      return true;
    }
    // Numbers keep the raw token as text. The value comes from the fast path or else from the
    // general reader.
    const int32_t kind = number_kind(p, n);
    if (kind == 0) return fail(kJsonBadToken, t.start);
    node->kind = kind;
    node->text.assign(token);
    if (kind == kJsonInteger) {
      if (!read_plain_digits(p, n, node->value.integer))
        node->value.integer = json_read_int64(token);
    } else {
      if (!read_plain_double(p, n, node->value.number))
        node->value.number = json_read_double(token);
    }
    return true;
  }

  // After a child closes, a comma is taken by itself, and any other unit falls through to
  // read_value so that ']' can close. Empty tokens append nothing: "[1,]" gives one item and "[,]"
  // gives none.
  bool array_step(size_t& i) {
    Frame& frame = stack_.back();
    if (frame.state == kChildClosed) {
      frame.state = kExpectValue;
      if (s_[i] == ',') return true;
    }
    if (frame.state != kExpectValue) return fail(kJsonBadToken, i);
    Token t;
    if (!read_value(i, ']', t)) return false;
    i = t.stop;
    if (t.end == TokenEnd::kOpenObject || t.end == TokenEnd::kOpenArray)
      return open_container(t.end == TokenEnd::kOpenObject ? kJsonObject : kJsonArray, i, nullptr);
    JsonNode* array = frame.node;
    if (t.count > 0) {
      // JsonNodePtr releases the node if classify fails; ownership passes to the array only after
      // the append.
      JsonNodePtr node(json_alloc_node(0, t.count));
      if (!classify(t, node.get())) return false;
      json_append(array, node.get());
      node.release();
    }
    if (t.end == TokenEnd::kClose) close_top();
    return true;
  }

  // Keys may be quoted or bare. A closing quote may be followed only by blanks and ':', and a
  // quote after bare units fails. A comma with no key pending is skipped, and '}' with no key
  // pending closes, so "{}" and "{a:1,}" are accepted.
  bool object_step(size_t& i) {
    Frame& frame = stack_.back();
    if (frame.state == kChildClosed) {
      frame.state = kExpectKey;
      if (s_[i] == ',') return true;
    }
    if (frame.state != kExpectKey) return fail(kJsonObjectSyntax, i);

    PendingKey key{i, 0, false};
    bool quoted = false;
    bool closed_quote = false;
    char16_t quote = 0;
    for (;; ++i) {
      const char16_t c = s_[i];
      if (quote) {
        if (c == 0) return fail(kJsonOpenQuote, i);
        if (c == '\\') {
          const size_t length = escape_length(s_, i);
          key.count += length;
          i += length - 1;
          key.escapes = true;
        } else if (c == quote) {
          quote = 0;
          closed_quote = true;
        } else {
          ++key.count;
        }
        continue;
      }
      const bool pending = key.count > 0 || quoted;
      // Text ending with no key pending returns true, and run then reports kJsonUnclosed.
      if (c == 0) return pending ? fail(kJsonBadToken, i) : true;
      if (is_blank(c)) {
        if (!pending) key.start = i + 1;
        continue;
      }
      if (c == ':') {
        if (!pending) return fail(kJsonObjectSyntax, i);
        break;
      }
      if (c == '}') {
        if (pending) return fail(kJsonBadToken, i);
        close_top();
        return true;
      }
      if (c == ',') return pending ? fail(kJsonBadToken, i) : true;
      if (c == '{' || c == '[' || closed_quote) return fail(kJsonObjectSyntax, i);
      if (is_quote(c)) {
        if (key.count > 0) return fail(kJsonObjectSyntax, i);
        quote = c;
        quoted = true;
        key.start = i + 1;
        continue;
      }
      if (c == '\\') {
        const size_t length = escape_length(s_, i);
        key.count += length;
        i += length - 1;
        key.escapes = true;
        continue;
      }
      ++key.count;
    }

    // Set before reading the value so that an opening brace passes open_container's kExpectValue
    // check.
    frame.state = kExpectValue;
    Token t;
    if (!read_value(i + 1, '}', t)) return false;
    i = t.stop;
    if (t.end == TokenEnd::kOpenObject || t.end == TokenEnd::kOpenArray)
      return open_container(t.end == TokenEnd::kOpenObject ? kJsonObject : kJsonArray, i, &key);
    // A missing value, as in "a:}", is a bad token.
    if (t.count == 0) return fail(kJsonBadToken, t.start);
    // key_scratch_ is used because classify reuses scratch_ for escaped strings while `name` must
    // stay valid until json_put.
    const std::u16string_view name = key_text(key, key_scratch_);
    JsonNodePtr node(json_alloc_node(name.size(), t.count));
    if (!classify(t, node.get())) return false;
    json_put(frame.node, name, node.release());
    // On the terminator the state returns to kExpectKey, and run then reports kJsonUnclosed.
    if (t.end == TokenEnd::kClose)
      close_top();
    else
      stack_.back().state = kExpectKey;
    return true;
  }

  JsonNode* target_;
  const char16_t* s_;
  int32_t mode_;
  std::vector<Frame> stack_;
  std::u16string scratch_;      // unescaped strings and container keys
  std::u16string key_scratch_;  // unescaped keys of scalar members
  // Set when the root container opens and kept after it closes, so top_level_token can reject
  // trailing text.
  bool opened_ = false;
  int32_t code_ = kJsonParsed;
  int32_t position_ = 0;
};

}  // namespace

// Appends to `out` without clearing it. A backslash as the last unit is copied as is.
void json_unescape(std::u16string_view raw, std::u16string& out, int32_t mode, bool at_start) {
  const size_t base = out.size();
  const size_t n = raw.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = raw[i];
    if (c != '\\' || i + 1 >= n) {
      out += c;
      continue;
    }
    const char16_t next = raw[++i];
    switch (next) {
      case '\\':
      case '/':
      case '"':
        out += next;
        break;
      case 'b':
        out += u'\b';
        break;
      case 't':
        out += u'\t';
        break;
      case 'r':
        out += u'\r';
        break;
      case 'f':
        out += u'\f';
        break;
      case 'n': {
        // \n becomes "\r\n" unless the previous output unit is already '\r'; at the start of this
        // call's output, `at_start` decides instead. Example: "a\n" gives "a\r\n", while "\r\n"
        // gives just "\r\n".
        const bool lf_only = out.size() > base ? out.back() == u'\r' : at_start;
        if (!lf_only) out += u'\r';
        out += u'\n';
        break;
      }
      case 'u': {
        // Decoding needs kJsonDecodeUnicode and four more units; a decoded zero unit is dropped.
        bool hex = (mode & kJsonDecodeUnicode) && i + 4 < n;
        unsigned unit = 0;
        for (size_t k = 1; hex && k <= 4; ++k) {
          const int v = hex_value(raw[i + k]);
          hex = v >= 0;
          unit = unit * 16 + static_cast<unsigned>(v);
        }
        if (!hex) {
          out += u'\\';
          out += u'u';
          break;
        }
        if (unit != 0) out += static_cast<char16_t>(unit);
        i += 4;
        break;
      }
      // Unknown escapes keep both the backslash and the character.
      default:
        out += c;
        out += next;
        break;
    }
  }
}

JsonParseOutcome json_parse_terminated(JsonNode* target, const char16_t* text, int32_t mode) {
  try {
    return Parser(target, text, mode).run();
  } catch (const std::bad_alloc&) {
    // Out of memory: whatever was built is released, as after any error.
    try {
      json_empty(target);
    } catch (const std::bad_alloc&) {
    }
    return {kJsonOutOfMemory, 0};
  }
}

JsonParseOutcome json_parse_into(JsonNode* target, std::u16string_view text, int32_t mode) {
  // The view's data already ends at the embedded NUL, and parsing stops at the first NUL, so the
  // units after it are ignored. Otherwise the copy adds the terminator.
  if (text.find(u'\0') != std::u16string_view::npos)
    return json_parse_terminated(target, text.data(), mode);
  try {
    const std::u16string terminated(text);
    return json_parse_terminated(target, terminated.c_str(), mode);
  } catch (const std::bad_alloc&) {
    return {kJsonOutOfMemory, 0};
  }
}

}  // namespace livekeep
