/*
 * Stores a JSON tree in which each node holds its key and text characters in the same allocation
 * as the node. Arrays are growable lists of child pointers, and objects are a chained hash table
 * paired with a list in insertion order. Every setter first empties the node, which releases any
 * children. Release and deep copy walk the tree with explicit work lists instead of recursion, so
 * nesting depth never grows the call stack. Parent pointers set on append and put let
 * json_is_within detect when one node lies inside another. Numbers convert to and from UTF-16
 * text, and out-of-range integers saturate.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "json/internal/json_node.h"

namespace livekeep {

// Only grows the list; a smaller or equal request is ignored. The pointers are copied to a new
// heap block, and the old block is freed unless it is the inline storage.
void JsonNodeList::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  auto** data = static_cast<JsonNode**>(::operator new(capacity * sizeof(JsonNode*)));
  std::copy(data_, data_ + size_, data);
  if (data_ != inline_) ::operator delete(data_);
  data_ = data;
  capacity_ = capacity;
}

// The index is computed before push_back because push_back may reallocate and invalidate
// `position`. Example: inserting x at 1 into [a,b,c] gives [a,b,c,x], and rotating [1,4) gives
// [a,x,b,c].
JsonNode** JsonNodeList::insert(JsonNode** position, JsonNode* node) {
  const size_t index = static_cast<size_t>(position - data_);
  push_back(node);
  std::rotate(data_ + index, data_ + size_ - 1, data_ + size_);
  return data_ + index;
}

// Shifts the tail left by one, so the returned slot now holds the element that followed. The
// removed node is not freed.
JsonNode** JsonNodeList::erase(JsonNode** position) {
  std::copy(position + 1, data_ + size_, position);
  --size_;
  return position;
}

// A non-positive capacity falls back to 8. `capacity` is tracked separately from the list and
// drives growth.
JsonArray::JsonArray(int32_t initial_capacity)
    : capacity(initial_capacity > 0 ? initial_capacity : 8) {
  items.reserve(static_cast<size_t>(capacity));
}

// Grows to capacity*2+1 when full, so the steps run 8, 17, 35, 71.
void JsonArray::push_back(JsonNode* node) {
  if (items.size() >= static_cast<size_t>(capacity)) {
    capacity = capacity * 2 + 1;
    items.reserve(static_cast<size_t>(capacity));
  }
  items.push_back(node);
}

// The index is clamped to the last slot, so an index past the end appends. Example: with 3 items,
// index 9 leaves the new node last.
void JsonArray::insert(size_t index, JsonNode* node) {
  push_back(node);
  std::rotate(items.begin() + std::min(index, items.size() - 1), items.end() - 1, items.end());
}

void JsonArray::erase(size_t index) {
  items.erase(items.begin() + index);
}

// Default of 11 buckets, and the first threshold is 0.75*11 = 8.25, which truncates to 8 members.
JsonObjectMap::JsonObjectMap(int32_t buckets)
    : bucket_count(buckets > 0 ? buckets : 11),
      grow_threshold(static_cast<int32_t>(static_cast<float>(bucket_count) * 0.75f)) {
  allocate_buckets(bucket_count);
}

// Counts up to kInlineBuckets use the inline array, so no heap block is needed. Every slot starts
// null, meaning an empty chain.
void JsonObjectMap::allocate_buckets(int32_t count) {
  free_buckets();
  buckets =
      count <= kInlineBuckets
          ? inline_buckets_
          : static_cast<JsonNode**>(::operator new(static_cast<size_t>(count) * sizeof(JsonNode*)));
  std::fill(buckets, buckets + count, nullptr);
}

// Masking the sign bit keeps negative hashes in range. Example: hash -1 becomes 2147483647, and
// 2147483647 % 11 = 1.
static size_t bucket_of(int32_t hash, int32_t bucket_count) {
  return static_cast<size_t>(static_cast<uint32_t>(hash) & 0x7FFFFFFFu) %
         static_cast<size_t>(bucket_count);
}

// The cached hash is compared first, so most non-matching nodes are skipped without comparing
// their keys.
JsonNode* JsonObjectMap::find(std::u16string_view key, int32_t hash) const {
  for (JsonNode* n = buckets[bucket_of(hash, bucket_count)]; n; n = n->next_in_bucket)
    if (n->key_hash == hash && n->key == key) return n;
  return nullptr;
}

JsonNode* JsonObjectMap::find(std::u16string_view key) const {
  return find(key, json_key_hash(key));
}

// Pushes the node onto the front of its chain through `next_in_bucket`.
void JsonObjectMap::link(JsonNode* node) {
  JsonNode*& head = buckets[bucket_of(node->key_hash, bucket_count)];
  node->next_in_bucket = head;
  head = node;
}

// Rebuilds every chain from the order list, which must therefore hold every member. Example: 11
// buckets become 23.
void JsonObjectMap::grow() {
  bucket_count = bucket_count * 2 + 1;
  grow_threshold = static_cast<int32_t>(static_cast<float>(bucket_count) * load_factor);
  allocate_buckets(bucket_count);
  for (JsonNode* member : order.items) link(member);
}

// A duplicate key is not inserted; the existing member is returned instead, so callers must
// compare the result with their node. Growth happens before linking so the new node lands in the
// resized table.
JsonNode* JsonObjectMap::put(JsonNode* node) {
  if (JsonNode* old = find(node->key, node->key_hash)) return old;
  if (member_count >= grow_threshold) grow();
  link(node);
  order.push_back(node);
  ++member_count;
  return node;
}

// put appends to the order list, and the node is then moved from the end to `position`.
void JsonObjectMap::insert_at(size_t position, JsonNode* node) {
  put(node);
  order.items.pop_back();
  order.items.insert(order.items.begin() + static_cast<std::ptrdiff_t>(position), node);
}

// Unlinks through a pointer to the previous link, so a chain head and a middle node are handled
// alike. The node is detached and its key cleared, but it is not freed.
void JsonObjectMap::remove(JsonNode* member) {
  JsonNode** slot = &buckets[bucket_of(member->key_hash, bucket_count)];
  while (*slot && *slot != member) slot = &(*slot)->next_in_bucket;
  if (*slot) *slot = member->next_in_bucket;
  auto it = std::find(order.items.begin(), order.items.end(), member);
  if (it != order.items.end()) order.items.erase(it);
  --member_count;
  member->next_in_bucket = nullptr;
  member->parent = nullptr;
  member->key.clear();
  member->key_hash = 0;
}

// Walks the characters from last to first and feeds each one as its high byte and then its low
// byte into h*31 + b, which wraps modulo 2^32. Example: u"A" gives 0*31+0 = 0, then 0*31+65 = 65.
int32_t json_key_hash(std::u16string_view key) {
  uint32_t h = 0;
  for (size_t i = key.size(); i-- > 0;) {
    const uint32_t c = key[i];
    h = h * 31u + (c >> 8);
    h = h * 31u + (c & 0xFFu);
  }
  return static_cast<int32_t>(h);
}

void JsonText::assign(std::u16string_view text) {
  // move rather than copy, because `text` may overlap the current buffer.
  if (text.size() <= capacity_) {
    if (!text.empty()) std::char_traits<char16_t>::move(ptr_, text.data(), text.size());
    size_ = text.size();
    return;
  }
  // Copy before freeing: `text` may lie in the old buffer.
  auto* buffer = static_cast<char16_t*>(::operator new(text.size() * sizeof(char16_t)));
  std::char_traits<char16_t>::copy(buffer, text.data(), text.size());
  free_buffer();
  ptr_ = buffer;
  size_ = capacity_ = text.size();
  own_buffer_ = true;
}

// Only owned heap buffers are deleted; a slot inside the node's own allocation goes away with the
// node.
void JsonText::free_buffer() {
  if (own_buffer_) ::operator delete(ptr_);
  own_buffer_ = false;
}

// One block holds the node followed by key_chars + text_chars UTF-16 units. The key slot comes
// first and the text slot follows it. The block must be freed with json_free_node.
JsonNode* json_alloc_node(size_t key_chars, size_t text_chars) {
  void* memory = ::operator new(sizeof(JsonNode) + (key_chars + text_chars) * sizeof(char16_t));
  JsonNode* node = new (memory) JsonNode;
  char16_t* slot = reinterpret_cast<char16_t*>(node + 1);
  node->key.set_slot(slot, key_chars);
  node->text.set_slot(slot + key_chars, text_chars);
  return node;
}

void json_free_node(JsonNode* node) {
  node->~JsonNode();
  ::operator delete(node);
}

// Scalar kinds get 8 text units, enough for "0" and "false", so their initial text fits without a
// heap buffer. Kinds not listed stay null.
JsonNode* json_new_node(int32_t kind) {
  JsonNode* node =
      json_alloc_node(0, kind == kJsonDouble || kind == kJsonInteger || kind == kJsonBool ? 8 : 0);
  switch (kind) {
    case kJsonDouble:
      json_set_double(node, 0.0);
      break;
    case kJsonInteger:
      json_set_int64(node, 0);
      break;
    case kJsonBool:
      json_set_bool(node, false);
      break;
    case kJsonString:
      node->kind = kJsonString;
      break;
    case kJsonArray:
      json_make_array(node);
      break;
    case kJsonObject:
      json_make_object(node);
      break;
    default:
      break;
  }
  return node;
}

// Moves the children of `node` onto `pending` and frees its container.
static void take_children(JsonNode* node, std::vector<JsonNode*>& pending) {
  if (node->kind == kJsonArray) {
    JsonArray* array = node->value.array;
    pending.insert(pending.end(), array->items.begin(), array->items.end());
    delete array;
  } else if (node->kind == kJsonObject) {
    JsonObjectMap* object = node->value.object;
    pending.insert(pending.end(), object->order.items.begin(), object->order.items.end());
    delete object;
  } else {
    return;
  }
  node->value.integer = 0;
  node->kind = kJsonNull;
}

static bool is_container(const JsonNode* node) {
  return node->kind == kJsonArray || node->kind == kJsonObject;
}

// Last in, first out: each popped node pushes its own children, so any depth is released without
// recursion.
static void release_all(std::vector<JsonNode*>& pending) {
  while (!pending.empty()) {
    JsonNode* node = pending.back();
    pending.pop_back();
    take_children(node, pending);
    json_free_node(node);
  }
}

// Null is accepted. A scalar is freed directly, and a container goes through the work list.
void json_release(JsonNode* node) {
  if (!node) return;
  if (!is_container(node)) {
    json_free_node(node);
    return;
  }
  std::vector<JsonNode*> pending{node};
  release_all(pending);
}

void JsonNodeDeleter::operator()(JsonNode* node) const {
  json_release(node);
}

// Releases every descendant but keeps `node` itself, which ends up null with empty text.
void json_empty(JsonNode* node) {
  if (is_container(node)) {
    std::vector<JsonNode*> pending;
    take_children(node, pending);
    release_all(pending);
  }
  node->kind = kJsonNull;
  node->value.integer = 0;
  node->text.clear();
}

// Emptying first releases any earlier children before the new container replaces the value.
void json_make_array(JsonNode* node, int32_t capacity) {
  json_empty(node);
  node->value.array = new JsonArray(capacity);
  node->kind = kJsonArray;
}

void json_make_object(JsonNode* node, int32_t buckets) {
  json_empty(node);
  node->value.object = new JsonObjectMap(buckets);
  node->kind = kJsonObject;
}

// Does not check the kind; `array_node` must already be an array.
void json_append(JsonNode* array_node, JsonNode* child) {
  child->parent = array_node;
  array_node->value.array->push_back(child);
}

// The key and hash are stored on the child before put, because put looks up and links by the
// node's own key.
JsonNode* json_put(JsonNode* object_node, std::u16string_view key, int32_t hash, JsonNode* child) {
  child->key.assign(key);
  child->key_hash = hash;
  JsonNode* resident = object_node->value.object->put(child);
  if (resident == child) {
    child->parent = object_node;
    return child;
  }
  // The key exists: the member keeps its place in the chain and in the order
  // and takes over the new value, which costs no search through the order.
  json_adopt(resident, child);
  return resident;
}

// Null, scalars and strings count as 0.
int32_t json_count(const JsonNode* node) {
  if (!node) return 0;
  if (node->kind == kJsonArray) return static_cast<int32_t>(node->value.array->size());
  if (node->kind == kJsonObject) return static_cast<int32_t>(node->value.object->size());
  return 0;
}

// For objects the index runs over insertion order. A negative or out-of-range index gives nullptr.
JsonNode* json_child_at(const JsonNode* node, int64_t index) {
  if (!node || index < 0) return nullptr;
  const JsonNodeList* items = nullptr;
  if (node->kind == kJsonArray) items = &node->value.array->items;
  if (node->kind == kJsonObject) items = &node->value.object->order.items;
  if (!items || static_cast<uint64_t>(index) >= items->size()) return nullptr;
  return (*items)[static_cast<size_t>(index)];
}

// Copies the scalar part of `source` into the (null) `target`; containers get
// an empty container of the same shape.
static void copy_shallow(JsonNode* target, const JsonNode* source) {
  switch (source->kind) {
    case kJsonDouble:
      json_set_double(target, source->value.number);
      break;
    case kJsonInteger:
      json_set_int64(target, source->value.integer);
      break;
    case kJsonBool:
      json_set_bool(target, source->value.boolean != 0);
      break;
    case kJsonString:
      target->kind = kJsonString;
      target->text.assign(source->text);
      break;
    case kJsonArray:
      json_make_array(target, source->value.array->capacity);
      break;
    case kJsonObject:
      json_make_object(target, 11);
      break;
    default:
      break;
  }
}

static void copy_into(JsonNode* target, const JsonNode* source);

// The copy has no key slot and no parent, so it is a free-standing root.
static JsonNode* json_deep_copy_detached(const JsonNode* source) {
  JsonNode* copy = json_alloc_node(0, source->text.size());
  copy_into(copy, source);
  return copy;
}

// Moves the contents of the detached `from` into `to` (already emptied).
static void adopt_contents(JsonNode* to, JsonNode* from) {
  // The value union carries the container pointer, so ownership of the children passes to `to`.
  // Resetting `from` to null afterwards keeps freeing it from releasing them. The children are
  // then repointed at `to`.
  to->kind = from->kind;
  to->value = from->value;
  to->text.assign(from->text);
  from->kind = kJsonNull;
  from->value.integer = 0;
  if (to->kind == kJsonArray)
    for (JsonNode* c : to->value.array->items) c->parent = to;
  if (to->kind == kJsonObject)
    for (JsonNode* c : to->value.object->order.items) c->parent = to;
}

// `detached` must have no parent; it is freed after its contents move over.
void json_adopt(JsonNode* target, JsonNode* detached) {
  json_empty(target);
  adopt_contents(target, detached);
  json_free_node(detached);
}

void json_assign_copy(JsonNode* target, const JsonNode* source) {
  // Emptying the target would free a source that lies inside it. Copying straight into a target
  // that lies inside the source would keep adding nodes to the very tree being walked.
  if (json_is_within(target, source) || json_is_within(source, target)) {
    // One lies inside the other: copy first, so emptying the target cannot
    // release the source.
    JsonNode* copy = json_deep_copy_detached(source);
    json_empty(target);
    adopt_contents(target, copy);
    json_free_node(copy);
    return;
  }
  json_empty(target);
  copy_into(target, source);
}

// Works through pairs of (destination, source). Each child is allocated and attached before its
// own contents are copied when its pair is popped.
static void copy_into(JsonNode* target, const JsonNode* source) {
  std::vector<std::pair<JsonNode*, const JsonNode*>> pending{{target, source}};
  while (!pending.empty()) {
    auto [to, from] = pending.back();
    pending.pop_back();
    copy_shallow(to, from);
    if (from->kind == kJsonArray) {
      for (const JsonNode* child : from->value.array->items) {
        JsonNode* fresh = json_alloc_node(0, child->text.size());
        json_append(to, fresh);
        pending.emplace_back(fresh, child);
      }
    } else if (from->kind == kJsonObject) {
      for (const JsonNode* child : from->value.object->order.items) {
        JsonNode* fresh = json_alloc_node(child->key.size(), child->text.size());
        // json_put's result is queued rather than `fresh`, since put returns the resident member
        // if the key repeats.
        pending.emplace_back(json_put(to, child->key, child->key_hash, fresh), child);
      }
    }
  }
}

JsonNode* json_deep_copy(const JsonNode* source) {
  return json_deep_copy_detached(source);
}

// to_chars writes the shortest text that reads back to the same double, for example 0.1 gives
// "0.1". The ASCII bytes are widened to char16_t.
std::u16string json_double_text(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::u16string(buffer, result.ptr);
}

std::u16string json_int64_text(int64_t value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::u16string(buffer, result.ptr);
}

// Space, plus 9 to 13 (tab, LF, VT, FF, CR).
static bool is_space(char16_t c) {
  return c == ' ' || (c >= 9 && c <= 13);
}

// Skips leading whitespace, reads one optional sign, then reads digits up to the first non-digit.
// Empty or digitless text gives 0.
int64_t json_read_int64(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Checks that value*10 - digit stays at or above INT64_MIN; the division truncates toward
    // zero, which is the exact bound. Once overflowed, the remaining digits are still consumed.
    if (value < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // Example: "9223372036854775808" accumulates exactly INT64_MIN, which cannot be negated, so it
  // saturates to INT64_MAX.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int32_t json_read_int32(std::u16string_view text) {
  const int64_t wide = json_read_int64(text);
  // Values outside int32 saturate at its limits.
  return static_cast<int32_t>(std::clamp<int64_t>(wide, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The sign is handled separately so that "-0" gives -0.0. At most 128 number characters are
// copied, and anything after them is ignored. Example: " -1.5e3x" buffers "1.5e3", which gives
// -1500.
double json_read_double(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  char buffer[128];
  size_t n = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  for (; i < text.size() && n < sizeof buffer; ++i) {
    const char16_t c = text[i];
    const bool usable =
        (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!usable) break;
    buffer[n++] = static_cast<char>(c);
  }
  // A second sign, as in "--1", or no digits at all gives 0.
  if (n == 0 || buffer[0] == '+' || buffer[0] == '-') return 0.0;
  double value = 0.0;
  auto result = std::from_chars(buffer, buffer + n, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small gives zero, as the C library does.
    const char* exponent =
        std::find_if(buffer, buffer + n, [](char c) { return c == 'e' || c == 'E'; });
    // Example: "1e-400" has '-' after the exponent, so it is tiny and gives 0, while "1e400" gives
    // infinity.
    const bool tiny = exponent + 1 < buffer + n && exponent[1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (result.ec != std::errc()) {
    value = 0.0;
  }
  return negative ? -value : value;
}

// Each setter empties the node first and keeps `text` as the printed form of the value.
void json_set_string(JsonNode* node, std::u16string_view text) {
  json_empty(node);
  node->kind = kJsonString;
  node->text.assign(text);
}

void json_set_bool(JsonNode* node, bool value) {
  json_empty(node);
  node->kind = kJsonBool;
  node->value.boolean = value ? 1 : 0;
  node->text.assign(value ? u"true" : u"false");
}

void json_set_double(JsonNode* node, double value) {
  json_empty(node);
  node->kind = kJsonDouble;
  node->value.number = value;
  node->text.assign(json_double_text(value));
}

void json_set_int64(JsonNode* node, int64_t value) {
  json_empty(node);
  node->kind = kJsonInteger;
  node->value.integer = value;
  node->text.assign(json_int64_text(value));
}

// A node counts as within itself, and the walk follows parent links up to the root.
bool json_is_within(const JsonNode* inner, const JsonNode* outer) {
  for (const JsonNode* n = inner; n; n = n->parent)
    if (n == outer) return true;
  return false;
}

}  // namespace livekeep
