/*
 * Serializes a JsonNode tree to UTF-16 JSON text without recursion. Writer::write_value emits a
 * scalar in full; for an array or object it writes the opening bracket and pushes a Frame. run
 * then calls step until the stack is empty, and each step emits one separator, one child or the
 * closing bracket of the top frame. Pretty output puts each object member on its own line,
 * indented with tabs and ended by CRLF, while arrays stay on one line.
 */
#include "json/internal/json_writer.h"

#include <vector>

namespace livekeep {
namespace {

// Appends `text` escaped; keys also escape "/". Every other control
// character (C0 and DEL) becomes \u00XX: a raw one makes the file invalid JSON for other
// tools.
void append_escaped(std::u16string& out, std::u16string_view text, bool key) {
  const size_t length = out.size();
  // Growing the buffer once up front lets the loop write through a raw pointer; the final resize
  // trims it to what was actually written.
  out.resize(length + text.size() * 6);  // worst case: every character as \u00XX
  char16_t* p = out.data() + length;
  for (char16_t c : text) {
    char16_t escaped = 0;
    switch (c) {
      case '\\':
        escaped = '\\';
        break;
      case '"':
        escaped = '"';
        break;
      case '\b':
        escaped = 'b';
        break;
      case '\t':
        escaped = 't';
        break;
      case '\n':
        escaped = 'n';
        break;
      case '\f':
        escaped = 'f';
        break;
      case '\r':
        escaped = 'r';
        break;
      case '/':
        if (key) escaped = '/';
        break;
      default:
        break;
    }
    if (escaped) {
      *p++ = '\\';
      *p++ = escaped;
    } else if (c < 0x20 || c == 0x7F) {
      constexpr char16_t kHex[] = u"0123456789ABCDEF";
      for (char16_t e : {u'\\', u'u', u'0', u'0', kHex[c >> 4], kHex[c & 0xF]}) *p++ = e;
    } else {
      *p++ = c;
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

class Writer {
 public:
  Writer(bool pretty, bool escape, int32_t initial_size) : pretty_(pretty), escape_(escape) {
    // A zero or negative size hint falls back to 1024 code units.
    out_.reserve(static_cast<size_t>(initial_size > 0 ? initial_size : 1024));
  }

  std::u16string run(const JsonNode* node) {
    write_value(node, 0);
    while (!stack_.empty()) step();
    return std::move(out_);
  }

 private:
  struct Frame {
    const JsonNode* container;
    size_t next;
    int depth;  // arrays: their own depth; objects: the depth of their members
  };

  void tabs(int depth) { out_.append(static_cast<size_t>(depth), u'\t'); }

  void write_string(std::u16string_view text, bool key) {
    out_ += u'"';
    if (escape_)
      append_escaped(out_, text, key);
    else
      out_ += text;
    out_ += u'"';
  }

  // Writes a scalar completely, or opens a container and leaves the rest
  // of it to step().
  void write_value(const JsonNode* node, int depth) {
    switch (node->kind) {
      case kJsonBool:
        out_ += node->value.boolean ? u"true" : u"false";
        break;
      case kJsonDouble:
      case kJsonInteger:
        // Numbers are copied from their stored text rather than formatted again.
        out_ += node->text;
        break;
      case kJsonString:
        write_string(node->text, false);
        break;
      case kJsonArray:
        out_ += u'[';
        // An array keeps its own depth because pretty mode never indents array elements; the depth
        // only passes on to nested objects.
        stack_.push_back({node, 0, depth});
        break;
      case kJsonObject:
        out_ += u'{';
        if (pretty_) out_ += u"\r\n";
        // The frame holds the members' depth, one deeper than the object itself.
        stack_.push_back({node, 0, depth + 1});
        break;
      default:
        out_ += u"null";
        break;
    }
  }

  void step() {
    Frame& frame = stack_.back();
    if (frame.container->kind == kJsonArray) {
      const auto& items = frame.container->value.array->items;
      if (frame.next >= items.size()) {
        out_ += u']';
        stack_.pop_back();
        return;
      }
      if (frame.next > 0) out_ += u',';
      const JsonNode* child = items[frame.next++];
      write_value(child, frame.depth + 1);
      return;
    }
    const auto& members = frame.container->value.object->order.items;
    if (frame.next > 0) {
      // A comma goes only between members, but the CRLF follows every member including the last,
      // so the closing brace starts its own line.
      if (frame.next < members.size()) out_ += u',';
      if (pretty_) out_ += u"\r\n";
    }
    if (frame.next >= members.size()) {
      const int depth = frame.depth - 1;
      // Example: pretty {"a":{"b":1}} becomes {, CRLF, tab "a":{, CRLF, two tabs "b":1, CRLF, tab
      // }, CRLF, } so the inner closing brace gets one tab and the outer one none.
      if (pretty_ && depth > 0) tabs(depth);
      out_ += u'}';
      stack_.pop_back();
      return;
    }
    const JsonNode* member = members[frame.next++];
    const int depth = frame.depth;
    if (pretty_) tabs(depth);
    write_string(member->key, true);
    out_ += u':';
    write_value(member, depth);
  }

  bool pretty_;
  bool escape_;
  std::u16string out_;
  std::vector<Frame> stack_;
};

}  // namespace

std::u16string json_write(const JsonNode* node, bool pretty, bool escape, int32_t initial_size) {
  // A null root gives an empty string rather than "null".
  if (!node) return {};
  return Writer(pretty, escape, initial_size).run(node);
}

}  // namespace livekeep
