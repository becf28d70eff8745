// The value model behind JsonDocument: nodes, arrays and hashed objects.
//
// Nothing here recurses over the tree: releasing and copying walk with an
// explicit work list, so any nesting depth the parser accepts can also be
// released and copied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_document.h"

namespace livekeep {

struct JsonArray;
struct JsonObjectMap;

// Text owned by a node. Its characters live in space allocated together with
// the node when they fit (see json_alloc_node), else in a buffer of its own,
// so most nodes cost one allocation.
class JsonText {
 public:
  JsonText() = default;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;
  ~JsonText() { free_buffer(); }

  // Hands the text the space reserved for it inside its node.
  void set_slot(char16_t* slot, size_t capacity) {
    ptr_ = slot;
    capacity_ = capacity;
  }
  std::u16string_view view() const { return {ptr_, size_}; }
  operator std::u16string_view() const { return view(); }
  std::u16string str() const { return std::u16string(view()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool operator==(std::u16string_view other) const { return view() == other; }
  void clear() { size_ = 0; }
  void assign(std::u16string_view text);
  void assign(const char16_t* text, size_t size) { assign(std::u16string_view(text, size)); }

 private:
  void free_buffer();

  char16_t* ptr_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool own_buffer_ = false;  // ptr_ is a buffer of its own, not the node's slot
};

struct JsonNode {
  int32_t key_hash = 0;
  int32_t kind = kJsonNull;
  JsonText key;  // member name while the node is an object member
  union {
    double number;
    int64_t integer;
    int32_t boolean;
    JsonArray* array;       // kind array (owned)
    JsonObjectMap* object;  // kind object (owned)
  } value{};
  JsonNode* next_in_bucket = nullptr;
  JsonNode* parent = nullptr;
  // The string value for kind string; the number's text ("true"/"false" for a
  // bool) for kinds double, integer and bool.
  JsonText text;
};

// A new null node with room for a key and a text of the given lengths inside
// its own allocation; nodes are freed with json_free_node (or json_release).
JsonNode* json_alloc_node(size_t key_chars = 0, size_t text_chars = 0);
void json_free_node(JsonNode* node);

// A list of node pointers that keeps its first `kInline` entries inside
// itself, so a small array or object needs no allocation of its own for them.
class JsonNodeList {
 public:
  static constexpr size_t kInline = 8;

  JsonNodeList() = default;
  JsonNodeList(const JsonNodeList&) = delete;
  JsonNodeList& operator=(const JsonNodeList&) = delete;
  ~JsonNodeList() {
    if (data_ != inline_) ::operator delete(data_);
  }

  void reserve(size_t capacity);
  JsonNode** begin() { return data_; }
  JsonNode** end() { return data_ + size_; }
  JsonNode* const* begin() const { return data_; }
  JsonNode* const* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  JsonNode*& operator[](size_t i) { return data_[i]; }
  JsonNode* operator[](size_t i) const { return data_[i]; }
  void push_back(JsonNode* node) {
    if (size_ == capacity_) reserve(capacity_ * 2 + 1);
    data_[size_++] = node;
  }
  void pop_back() { --size_; }
  JsonNode** insert(JsonNode** position, JsonNode* node);
  JsonNode** erase(JsonNode** position);

 private:
  JsonNode** data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
  JsonNode* inline_[kInline];
};

// Elements of an array; capacity starts at 8 and grows to 2n + 1.
struct JsonArray {
  explicit JsonArray(int32_t initial_capacity);
  void push_back(JsonNode* node);
  void insert(size_t index, JsonNode* node);
  void erase(size_t index);
  size_t size() const { return items.size(); }

  JsonNodeList items;
  int32_t capacity = 8;
};

// Members of an object: hash chains for lookup, `order` for insertion order.
struct JsonObjectMap {
  explicit JsonObjectMap(int32_t buckets);
  JsonObjectMap(const JsonObjectMap&) = delete;
  JsonObjectMap& operator=(const JsonObjectMap&) = delete;
  ~JsonObjectMap() { free_buckets(); }

  JsonNode* find(std::u16string_view key, int32_t hash) const;
  JsonNode* find(std::u16string_view key) const;
  // Links the detached `node`, whose key and key_hash are set, as a new
  // member and returns it; when the key exists, returns that member instead
  // and changes nothing.
  JsonNode* put(JsonNode* node);
  // Adds a new member at `position` of the order; its key must be absent.
  void insert_at(size_t position, JsonNode* node);
  // Unlinks the member (which must belong here); the caller releases it.
  void remove(JsonNode* member);
  size_t size() const { return order.size(); }

  JsonNode** buckets = inline_buckets_;
  int32_t bucket_count = 11;
  int32_t member_count = 0;
  int32_t grow_threshold = 8;
  float load_factor = 0.75f;
  JsonArray order{8};

 private:
  static constexpr int32_t kInlineBuckets = 11;

  void link(JsonNode* node);
  void grow();
  void allocate_buckets(int32_t count);
  void free_buckets() {
    if (buckets != inline_buckets_) ::operator delete(buckets);
  }

  JsonNode* inline_buckets_[kInlineBuckets];
};

// Hash of a key over its UTF-16LE bytes, last byte first: h = h * 31 + byte.
int32_t json_key_hash(std::u16string_view key);

// A new detached node of the kind, holding the kind's default value.
JsonNode* json_new_node(int32_t kind);
// Releases a detached node and everything below it.
void json_release(JsonNode* node);
// Releases the node's string, number text and container; the node becomes
// null and keeps its key and its place in its parent.
void json_empty(JsonNode* node);
// Empties the node and makes it an empty container.
void json_make_array(JsonNode* node, int32_t capacity = 8);
void json_make_object(JsonNode* node, int32_t buckets = 11);

// Appends a detached child to an array node.
void json_append(JsonNode* array_node, JsonNode* child);
// Stores a detached child under `key` of an object node and returns the node
// that now holds the value: `child`, or the existing member of that key,
// which keeps its place, releases its old value and takes over the child's
// (the child node itself is then freed).
JsonNode* json_put(JsonNode* object_node, std::u16string_view key, int32_t hash, JsonNode* child);
inline JsonNode* json_put(JsonNode* object_node, std::u16string_view key, JsonNode* child) {
  return json_put(object_node, key, json_key_hash(key), child);
}

// Number of members or elements; 0 for other kinds.
int32_t json_count(const JsonNode* node);
// Child at a position (array element, or member in order); nullptr if none.
JsonNode* json_child_at(const JsonNode* node, int64_t index);

// A detached deep copy (kinds, values, keys, member order); numbers get their
// text anew from their value.
JsonNode* json_deep_copy(const JsonNode* source);
// Makes `target` (which keeps its key and place) a deep copy of `source`.
void json_assign_copy(JsonNode* target, const JsonNode* source);

// Moves the contents of the detached node into `target` (emptied first, keeps
// its key and place) and frees the detached node itself.
void json_adopt(JsonNode* target, JsonNode* detached);

// Standard text forms of numbers.
std::u16string json_double_text(double value);
std::u16string json_int64_text(int64_t value);

// Number conversions used by the parser and the getters.
int64_t json_read_int64(std::u16string_view text);  // leading spaces, sign, digits; clamps
int32_t json_read_int32(std::u16string_view text);  // as above, for 32 bits
double json_read_double(std::u16string_view text);  // leading spaces, then a decimal number

// Setters used by the path operations: empty the node, then store.
void json_set_string(JsonNode* node, std::u16string_view text);
void json_set_bool(JsonNode* node, bool value);
void json_set_double(JsonNode* node, double value);
void json_set_int64(JsonNode* node, int64_t value);

// True when `inner` is `outer` or lies below it.
bool json_is_within(const JsonNode* inner, const JsonNode* outer);

}  // namespace livekeep
