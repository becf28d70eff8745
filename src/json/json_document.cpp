/*
 * Implements the path-based reads and writes of JsonNodeOps and the root ownership of JsonDocument
 * over the node tree. Most calls come in a GBK form that converts its path and texts to UTF-16 and
 * forwards to the wide form; results go back to GBK, and the utf8 variants use UTF-8 instead.
 * Lookups resolve with json_find, which builds nothing. Writes first call writable_root and
 * json_build, which create missing path parts. Copies from another document are deep copies taken
 * before the target path is built, and JsonDocument releases its tree when it is destroyed,
 * cleared or replaced.
 */
#include "json/json_document.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "json/internal/json_node.h"
#include "json/internal/json_parser.h"
#include "json/internal/json_path.h"
#include "json/internal/json_writer.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// An element index a writing operation may fill up to.
constexpr int64_t kMaxElementIndex = int64_t{1} << 24;

// Converts a GBK path or text to UTF-16 through the text layer; every GBK entry point below goes
// through it before calling its wide form.
std::u16string wide(std::string_view gbk) {
  return gbk_to_utf16(gbk);
}
// An empty text gives an empty string without calling the converter.
std::string narrow(std::u16string_view text) {
  return text.empty() ? std::string() : utf16_to_gbk(text);
}

// UTF-8 to UTF-16. ASCII bytes are the same character in both and never
// part of a multi-byte sequence, so they are copied directly and only the
// runs between them go through the decoder of the text layer.
std::u16string widen_utf8(std::string_view utf8) {
  // Reserving the input size assumes at most one UTF-16 unit per byte, which holds for well-formed
  // UTF-8. For "ab", then two bytes of 0x80 or above, then "c": the first pass copies "ab", the
  // second hands the two-byte run to utf8_to_utf16, and the next iteration copies "c".
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    size_t j = i;
    while (j < utf8.size() && static_cast<unsigned char>(utf8[j]) < 0x80) ++j;
    out.append(utf8.begin() + static_cast<std::ptrdiff_t>(i),
               utf8.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
    while (j < utf8.size() && static_cast<unsigned char>(utf8[j]) >= 0x80) ++j;
    // The j > i test skips the decoder when the text ends in ASCII. Each iteration moves past at
    // least one byte, so the loop ends.
    if (j > i) out += utf8_to_utf16(utf8.substr(i, j - i));
    i = j;
  }
  return out;
}

JsonNodeView view_of(JsonNode* node) {
  return JsonNodeView(node);
}

// Only a node of another kind is rebuilt, and it loses its value; an existing object keeps its
// members.
void ensure_object(JsonNode* node) {
  if (node->kind != kJsonObject) json_make_object(node);
}
// Works as ensure_object does: an existing array keeps its elements, and any other node is emptied
// and becomes an empty array.
void ensure_array(JsonNode* node) {
  if (node->kind != kJsonArray) json_make_array(node);
}

// Builds `path` below `root` and hands its node to `set`; false when the path
// cannot be built.
template <typename Set>
bool build_and_set(JsonNode* root, std::u16string_view path, Set&& set) {
  // json_build gives nullptr only without a root, which happens when writable_root could not make
  // one; set is then never called.
  JsonNode* node = json_build(root, path);
  if (!node) return false;
  set(node);
  return true;
}

// A detached deep copy of another document's root, or nullptr without one.
JsonNode* copy_root(const JsonNodeOps& other) {
  const JsonNode* source = other.root_node();
  return source ? json_deep_copy(source) : nullptr;
}

// 9223372036854775807.0 rounds to 2^63 as a double, so the >= test catches every value the cast
// could not hold. The rest truncate toward zero: -2.7 gives -2, 1e19 gives INT64_MAX and NaN gives
// 0.
int64_t clamp_to_int64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Follows the same rule in 32 bits: 3e9 gives INT32_MAX, -3e9 gives INT32_MIN and 7.9 gives 7.
int32_t clamp_to_int32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Folds only A to Z; all other characters compare by their code unit.
char16_t fold_ascii(char16_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
}

// Compares by UTF-16 code unit, and a text that is a prefix of the other sorts first. With
// ignore_case, "ab" against "ABC" folds equal for two units and gives -1.
int compare_keys(std::u16string_view a, std::u16string_view b, bool ignore_case) {
  if (!ignore_case) return a.compare(b);
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = fold_ascii(a[i]);
    const char16_t y = fold_ascii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Gives the list that a sort or child walk uses: the array's elements, or the object's order list.
// Reordering the order list touches no hash chain, so key lookups stay valid.
JsonNodeList* child_list(JsonNode* node) {
  if (!node) return nullptr;
  if (node->kind == kJsonArray) return &node->value.array->items;
  if (node->kind == kJsonObject) return &node->value.object->order.items;
  return nullptr;
}

// Merges the members of the object `source` into the object `target`,
// level by level without recursion.
void merge_objects(JsonNode* target, const JsonNode* source, bool add_missing) {
  // Each pending pair is a target object and the source object whose members go into it; nested
  // objects on both sides are pushed here instead of recursed into.
  std::vector<std::pair<JsonNode*, const JsonNode*>> pending{{target, source}};
  while (!pending.empty()) {
    auto [to, from] = pending.back();
    pending.pop_back();
    for (const JsonNode* member : from->value.object->order.items) {
      // The lookup reuses the source member's stored hash instead of hashing the key again.
      JsonNode* existing = to->value.object->find(member->key, member->key_hash);
      if (!existing) {
        // When add_missing is set, a member absent from the target is appended at the end of its
        // order as a deep copy; otherwise it is skipped.
        if (add_missing) json_put(to, member->key, member->key_hash, json_deep_copy(member));
        continue;
      }
      // When both sides are objects the merge goes one level down instead of replacing the member.
      if (existing->kind == kJsonObject && member->kind == kJsonObject) {
        pending.emplace_back(existing, member);
        continue;
      }
      // Any other pairing replaces the target member's value with a copy of the source's, and the
      // member keeps its key and position. For target {"a":{"x":1}} and source {"a":5}, "a"
      // becomes 5.
      json_adopt(existing, json_deep_copy(member));
    }
  }
}

}  // namespace

JsonNode* JsonNodeOps::writable_root() {
  // Creates an empty object root on first write, but only when makes_root_ is set. Otherwise a
  // rootless document stays rootless and its writes fail.
  if (!root_ && makes_root_) root_ = json_new_node(kJsonObject);
  return root_;
}

bool JsonNodeOps::has_root() const {
  return root_ != nullptr;
}
JsonNode* JsonNodeOps::root_node() const {
  return root_;
}

std::u16string JsonNodeOps::to_text_wide(std::u16string_view path, bool pretty, bool escape,
                                         int32_t initial_size) const {
  // Writes the node the path resolves to; the lookup builds nothing.
  return json_write(json_find(root_, path), pretty, escape, initial_size);
}
std::string JsonNodeOps::to_text(std::string_view path, bool pretty, bool escape,
                                 int32_t initial_size) const {
  // Takes a GBK path and returns GBK text.
  return narrow(to_text_wide(wide(path), pretty, escape, initial_size));
}
std::string JsonNodeOps::to_text_utf8(std::string_view path, bool pretty, bool escape,
                                      int32_t initial_size) const {
  // Takes a UTF-8 path and returns UTF-8 text.
  return utf16_to_utf8(to_text_wide(widen_utf8(path), pretty, escape, initial_size));
}

JsonKind JsonNodeOps::kind_of(std::string_view path) const {
  return kind_of_wide(wide(path));
}
JsonKind JsonNodeOps::kind_of_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  // A path that does not resolve gives kJsonNoNode instead of a kind.
  return node ? static_cast<JsonKind>(node->kind) : kJsonNoNode;
}

JsonNodeView JsonNodeOps::parent_of(std::string_view path) const {
  return parent_of_wide(wide(path));
}
JsonNodeView JsonNodeOps::parent_of_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  // The root and unresolved paths give an empty view.
  if (!node || node == root_) return {};
  return view_of(node->parent);
}

int32_t JsonNodeOps::count(std::string_view path) const {
  return count_wide(wide(path));
}
int32_t JsonNodeOps::count_wide(std::u16string_view path) const {
  // Objects count members and arrays count elements; scalars count 0.
  return json_count(json_find(root_, path));
}

bool JsonNodeOps::remove_member_wide(std::u16string_view path, std::u16string_view key) {
  // Uses json_build, so a missing path (and a missing root) is created even when nothing is
  // removed. Only an object at the path is searched.
  JsonNode* node = json_build(writable_root(), path);
  if (!node || node->kind != kJsonObject) return false;
  JsonNode* member = node->value.object->find(key);
  if (!member) return false;
  // The member is unlinked before release so the map holds no pointer to freed nodes.
  node->value.object->remove(member);
  json_release(member);
  return true;
}
bool JsonNodeOps::remove_member(std::string_view path, std::string_view key) {
  return remove_member_wide(wide(path), wide(key));
}

bool JsonNodeOps::remove_element(std::string_view path, int32_t index) {
  return remove_element_wide(wide(path), index);
}
bool JsonNodeOps::remove_element_wide(std::u16string_view path, int32_t index) {
  JsonNode* node = json_build(writable_root(), path);
  if (!node || node->kind != kJsonArray) return false;
  JsonArray* array = node->value.array;
  // Only indices 0 to size - 1 are accepted; an array of 3 allows 0, 1 and 2.
  if (index < 0 || static_cast<size_t>(index) >= array->size()) return false;
  JsonNode* element = array->items[static_cast<size_t>(index)];
  array->erase(static_cast<size_t>(index));
  // json_release takes a detached node, so the parent link is cut once the element has left the
  // array.
  element->parent = nullptr;
  json_release(element);
  return true;
}

bool JsonNodeOps::empty_at(std::string_view path) {
  return empty_at_wide(wide(path));
}
bool JsonNodeOps::empty_at_wide(std::u16string_view path) {
  // The node becomes null but keeps its key and its place in its parent.
  return build_and_set(writable_root(), path, [&](JsonNode* node) { json_empty(node); });
}

JsonNodePtr JsonNodeOps::new_node(JsonKind kind) {
  // Returns a detached node that the caller owns until it is attached.
  return JsonNodePtr(json_new_node(kind));
}

JsonNodeView JsonNodeOps::add_member(std::string_view path, std::string_view key, JsonKind kind) {
  return add_member_wide(wide(path), wide(key), kind);
}
JsonNodeView JsonNodeOps::add_member_wide(std::u16string_view path, std::u16string_view key,
                                          JsonKind kind) {
  JsonNode* node = json_build(writable_root(), path);
  if (!node) return {};
  ensure_object(node);
  JsonNode* member = json_new_node(kind);
  // When the key already exists, json_put keeps that member in place and gives it the new node's
  // default value of `kind`; the view then shows that member.
  return view_of(json_put(node, key, member));
}

bool JsonNodeOps::set_member_copy(std::string_view path, std::string_view key,
                                  const JsonNodeOps& other) {
  return set_member_copy_wide(wide(path), wide(key), other);
}
bool JsonNodeOps::set_member_copy_wide(std::u16string_view path, std::u16string_view key,
                                       const JsonNodeOps& other) {
  // The copy is taken before the path is built, so when other is this same document the copy never
  // holds nodes the build adds. The copy is released if the path cannot be built.
  JsonNode* copy = copy_root(other);
  if (!copy) return false;
  JsonNode* node = json_build(writable_root(), path);
  if (!node) {
    json_release(copy);
    return false;
  }
  ensure_object(node);
  // An existing key keeps its place and takes over the copy's value.
  json_put(node, key, copy);
  return true;
}

JsonNodeView JsonNodeOps::insert_member_wide(std::u16string_view path, int32_t position,
                                             std::u16string_view key, JsonKind kind) {
  JsonNode* node = json_build(writable_root(), path);
  // The negative position is checked only after json_build, so the path may already have been
  // built.
  if (!node || position < 0) return {};
  ensure_object(node);
  JsonObjectMap* object = node->value.object;
  const int32_t hash = json_key_hash(key);
  JsonNode* member = json_new_node(kind);
  // For an existing key the position is ignored and the member is reset in place.
  if (object->find(key, hash)) {
    return view_of(json_put(node, key, hash, member));
  }
  // A position equal to the size appends, and anything larger is refused and the new node freed.
  // An object with members a and b accepts 0 to 2; inserting c at 1 gives the order a, c, b.
  if (static_cast<size_t>(position) > object->size()) {
    json_release(member);
    return {};
  }
  // insert_at needs the key and hash set beforehand, and the parent link is set here by hand
  // because json_put is not used.
  member->parent = node;
  member->key.assign(key);
  member->key_hash = hash;
  object->insert_at(static_cast<size_t>(position), member);
  return view_of(member);
}
JsonNodeView JsonNodeOps::insert_member(std::string_view path, int32_t position,
                                        std::string_view key, JsonKind kind) {
  return insert_member_wide(wide(path), position, wide(key), kind);
}

bool JsonNodeOps::put_member_copy(std::string_view path, std::string_view key,
                                  const JsonNodeOps& other) {
  // Behaves the same as set_member_copy, so an existing key's value is replaced.
  return set_member_copy(path, key, other);
}
bool JsonNodeOps::put_member_copy_wide(std::u16string_view path, std::u16string_view key,
                                       const JsonNodeOps& other) {
  return set_member_copy_wide(path, key, other);
}

JsonNodeView JsonNodeOps::member_view(std::string_view path, std::string_view key) const {
  return member_view_wide(wide(path), wide(key));
}
JsonNodeView JsonNodeOps::member_view_wide(std::u16string_view path,
                                           std::u16string_view key) const {
  // Builds nothing; a non-object at the path gives an empty view.
  const JsonNode* node = json_find(root_, path);
  if (!node || node->kind != kJsonObject) return {};
  return view_of(node->value.object->find(key));
}

std::u16string JsonNodeOps::key_of_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  // Only members of an object carry a key; the root and array elements give an empty text.
  if (!node || !node->parent || node->parent->kind != kJsonObject) return {};
  return node->key.str();
}
std::string JsonNodeOps::key_of(std::string_view path) const {
  return narrow(key_of_wide(wide(path)));
}

JsonNodeView JsonNodeOps::append_new(std::string_view path, JsonKind kind) {
  return append_new_wide(wide(path), kind);
}
JsonNodeView JsonNodeOps::append_new_wide(std::u16string_view path, JsonKind kind) {
  JsonNode* node = json_build(writable_root(), path);
  if (!node) return {};
  // A non-array at the path is emptied first, so an object there loses its members.
  ensure_array(node);
  JsonNode* element = json_new_node(kind);
  json_append(node, element);
  return view_of(element);
}

bool JsonNodeOps::append_copy(std::string_view path, const JsonNodeOps& other) {
  return append_copy_wide(wide(path), other);
}
bool JsonNodeOps::append_copy_wide(std::u16string_view path, const JsonNodeOps& other) {
  // The copy is taken first, for the same reason as in set_member_copy_wide.
  JsonNode* copy = copy_root(other);
  if (!copy) return false;
  JsonNode* node = json_build(writable_root(), path);
  if (!node) {
    json_release(copy);
    return false;
  }
  ensure_array(node);
  json_append(node, copy);
  return true;
}

JsonNodeView JsonNodeOps::insert_new(std::string_view path, int32_t index, JsonKind kind) {
  return insert_new_wide(wide(path), index, kind);
}
JsonNodeView JsonNodeOps::insert_new_wide(std::u16string_view path, int32_t index, JsonKind kind) {
  JsonNode* node = json_build(writable_root(), path);
  if (!node) return {};
  ensure_array(node);
  JsonArray* array = node->value.array;
  // Indices 0 to size are accepted, and size appends; an array of 2 accepts 0, 1 and 2. A refused
  // index still leaves the node turned into an array.
  if (index < 0 || static_cast<size_t>(index) > array->size()) return {};
  JsonNode* element = json_new_node(kind);
  element->parent = node;
  array->insert(static_cast<size_t>(index), element);
  return view_of(element);
}

JsonNodeView JsonNodeOps::element_view(std::string_view path, int32_t index) const {
  return element_view_wide(wide(path), index);
}
JsonNodeView JsonNodeOps::element_view_wide(std::u16string_view path, int32_t index) const {
  // json_child_at also takes object members in their order, and out-of-range indices give an empty
  // view.
  return view_of(json_child_at(json_find(root_, path), index));
}

bool JsonNodeOps::set_element_copy(std::string_view path, int32_t index, const JsonNodeOps& other) {
  return set_element_copy_wide(wide(path), index, other);
}
bool JsonNodeOps::set_element_copy_wide(std::u16string_view path, int32_t index,
                                        const JsonNodeOps& other) {
  // The bound is checked before anything is copied or built, so a refused index changes nothing;
  // kMaxElementIndex (2^24) limits how many filler nodes can be made.
  if (index < 0 || index >= kMaxElementIndex) return false;
  JsonNode* copy = copy_root(other);
  if (!copy) return false;
  JsonNode* node = json_build(writable_root(), path);
  if (!node) {
    json_release(copy);
    return false;
  }
  ensure_array(node);
  while (json_count(node) <= index) json_append(node, json_alloc_node());
  json_adopt(json_child_at(node, index), copy);
  return true;
}

bool JsonNodeOps::path_exists_wide(std::u16string_view path) const {
  // An empty path counts as absent without any lookup.
  return !path.empty() && json_find(root_, path) != nullptr;
}
bool JsonNodeOps::path_exists(std::string_view path) const {
  return path_exists_wide(wide(path));
}

JsonNodeView JsonNodeOps::node_view(std::string_view path) {
  return node_view_wide(wide(path));
}
JsonNodeView JsonNodeOps::node_view_wide(std::u16string_view path) {
  // Unlike the read-only views, this builds the path, and a root, when they are missing.
  return view_of(json_build(writable_root(), path));
}

bool JsonNodeOps::make_object(std::string_view path, int32_t bucket_count) {
  return make_object_wide(wide(path), bucket_count);
}
// Unlike ensure_object, json_make_object also replaces an object already at the path, so its
// members are released.
bool JsonNodeOps::make_object_wide(std::u16string_view path, int32_t bucket_count) {
  // A bucket count beyond any sensible size is refused rather than allocated.
  return build_and_set(writable_root(), path, [&](JsonNode* node) {
    json_make_object(node, bucket_count > 0 && bucket_count <= (1 << 24) ? bucket_count : 11);
  });
}

bool JsonNodeOps::make_array(std::string_view path, int32_t capacity) {
  return make_array_wide(wide(path), capacity);
}
bool JsonNodeOps::make_array_wide(std::u16string_view path, int32_t capacity) {
  return build_and_set(writable_root(), path, [&](JsonNode* node) {
    // A capacity below 1 or above 2^24 falls back to 8; an array already at the path is replaced
    // too.
    json_make_array(node, capacity > 0 && capacity <= (1 << 24) ? capacity : 8);
  });
}

bool JsonNodeOps::set_text(std::string_view path, std::string_view text) {
  return set_text_wide(wide(path), wide(text));
}
bool JsonNodeOps::set_text_wide(std::u16string_view path, std::u16string_view text) {
  // json_set_string empties the node first, so a container at the path is released.
  return build_and_set(writable_root(), path, [&](JsonNode* node) { json_set_string(node, text); });
}

bool JsonNodeOps::set_null_wide(std::u16string_view path) {
  // Setting null is the same as emptying the node.
  return empty_at_wide(path);
}
bool JsonNodeOps::set_null(std::string_view path) {
  return empty_at_wide(wide(path));
}

bool JsonNodeOps::set_bool_wide(std::u16string_view path, bool value) {
  return build_and_set(writable_root(), path, [&](JsonNode* node) { json_set_bool(node, value); });
}
bool JsonNodeOps::set_bool(std::string_view path, bool value) {
  return set_bool_wide(wide(path), value);
}

bool JsonNodeOps::set_double_wide(std::u16string_view path, double value) {
  return build_and_set(writable_root(), path,
                       [&](JsonNode* node) { json_set_double(node, value); });
}
bool JsonNodeOps::set_double(std::string_view path, double value) {
  return set_double_wide(wide(path), value);
}

bool JsonNodeOps::set_int64_wide(std::u16string_view path, int64_t value) {
  return build_and_set(writable_root(), path, [&](JsonNode* node) { json_set_int64(node, value); });
}
bool JsonNodeOps::set_int64(std::string_view path, int64_t value) {
  return set_int64_wide(wide(path), value);
}

bool JsonNodeOps::set_int_wide(std::u16string_view path, int32_t value) {
  // The value is widened to 64 bits, so it is stored as the integer kind, just as set_int64 stores
  // it.
  return set_int64_wide(path, value);
}
bool JsonNodeOps::set_int(std::string_view path, int32_t value) {
  return set_int64_wide(wide(path), value);
}

bool JsonNodeOps::parse_at(std::string_view path, std::string_view text, int32_t mode) {
  return parse_at_wide(wide(path), wide(text), mode);
}
bool JsonNodeOps::parse_at_wide(std::u16string_view path, std::u16string_view text, int32_t mode) {
  JsonNode* node = json_build(writable_root(), path);
  if (!node) return false;
  // Succeeds only on kJsonParsed. On empty input the node keeps its value; on any other error it
  // becomes null, and the built path remains.
  return json_parse_into(node, text, mode).code == kJsonParsed;
}

bool JsonNodeOps::set_copy(std::string_view path, const JsonNodeOps& other) {
  return set_copy_wide(wide(path), other);
}
bool JsonNodeOps::set_copy_wide(std::u16string_view path, const JsonNodeOps& other) {
  // The copy is taken before building, so a missing source root changes nothing.
  JsonNode* copy = copy_root(other);
  if (!copy) return false;
  JsonNode* node = json_build(writable_root(), path);
  if (!node) {
    json_release(copy);
    return false;
  }
  // The node keeps its key and place while its contents are replaced; json_adopt frees the copy's
  // own node.
  json_adopt(node, copy);
  return true;
}

std::string JsonNodeOps::number_text_of(std::string_view path) const {
  return narrow(number_text_of_wide(wide(path)));
}
std::u16string JsonNodeOps::number_text_of_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  // Only number and bool nodes have a number text; the test relies on kJsonDouble through
  // kJsonBool being consecutive kinds.
  if (!node || node->kind < kJsonDouble || node->kind > kJsonBool) return {};
  return node->text.str();
}

std::string JsonNodeOps::get_text(std::string_view path) const {
  const JsonNode* node = json_find(root_, wide(path));
  // The range reaches kJsonString, so strings give their value, numbers their text and bools
  // "true" or "false"; null and containers give an empty text.
  if (!node || node->kind < kJsonDouble || node->kind > kJsonString) return {};
  return narrow(node->text);
}
std::u16string JsonNodeOps::get_text_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  if (!node || node->kind < kJsonDouble || node->kind > kJsonString) return {};
  return node->text.str();
}

bool JsonNodeOps::is_truthy_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  if (!node) return false;
  switch (node->kind) {
    case kJsonDouble:
      // The threshold treats 1e-8 as false and 0.001 as true. Strings, null and containers are
      // false, even the string "true".
      return std::fabs(node->value.number) > 1e-7;
    case kJsonInteger:
      return node->value.integer != 0;
    case kJsonBool:
      return node->value.boolean != 0;
    default:
      return false;
  }
}
bool JsonNodeOps::is_truthy(std::string_view path) const {
  return is_truthy_wide(wide(path));
}

double JsonNodeOps::get_double_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  if (!node) return 0.0;
  switch (node->kind) {
    case kJsonDouble:
      return node->value.number;
    case kJsonInteger:
      return static_cast<double>(node->value.integer);
    case kJsonBool:
      return node->value.boolean ? 1.0 : 0.0;
    case kJsonString:
      // A string is read as leading spaces followed by a decimal number.
      return json_read_double(node->text);
    default:
      return 0.0;
  }
}
double JsonNodeOps::get_double(std::string_view path) const {
  return get_double_wide(wide(path));
}

int64_t JsonNodeOps::get_int64_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  if (!node) return 0;
  switch (node->kind) {
    case kJsonDouble:
      // Doubles outside the 64-bit range clamp to its ends.
      return clamp_to_int64(node->value.number);
    case kJsonInteger:
      return node->value.integer;
    case kJsonBool:
      return node->value.boolean ? 1 : 0;
    case kJsonString:
      return json_read_int64(node->text);
    default:
      return 0;
  }
}
int64_t JsonNodeOps::get_int64(std::string_view path) const {
  return get_int64_wide(wide(path));
}

int32_t JsonNodeOps::get_int_wide(std::u16string_view path) const {
  const JsonNode* node = json_find(root_, path);
  if (!node) return 0;
  switch (node->kind) {
    case kJsonDouble:
      // A double clamps to the 32-bit range while an integer keeps only its low 32 bits: integer
      // 4294967297 gives 1, but double 4294967297.0 gives INT32_MAX.
      return clamp_to_int32(node->value.number);
    case kJsonInteger:
      return static_cast<int32_t>(node->value.integer);  // the low 32 bits
    case kJsonBool:
      return node->value.boolean ? 1 : 0;
    case kJsonString:
      return json_read_int32(node->text);
    default:
      return 0;
  }
}
int32_t JsonNodeOps::get_int(std::string_view path) const {
  return get_int_wide(wide(path));
}

int32_t JsonNodeOps::member_names_wide(std::u16string_view path,
                                       std::vector<std::u16string>& names) const {
  // The list is cleared first, so a non-object path leaves it empty; the return value is the
  // member count.
  names.clear();
  const JsonNode* node = json_find(root_, path);
  if (!node || node->kind != kJsonObject) return 0;
  for (const JsonNode* member : node->value.object->order.items) names.push_back(member->key.str());
  return static_cast<int32_t>(names.size());
}
int32_t JsonNodeOps::member_names(std::string_view path, std::vector<std::string>& names) const {
  std::vector<std::u16string> wide_names;
  member_names_wide(wide(path), wide_names);
  names.clear();
  // Each UTF-16 name is converted to GBK.
  for (const auto& name : wide_names) names.push_back(narrow(name));
  return static_cast<int32_t>(names.size());
}

int32_t JsonNodeOps::children_wide(std::u16string_view path,
                                   std::vector<JsonNodeView>& views) const {
  views.clear();
  const JsonNodeList* list = child_list(json_find(root_, path));
  if (!list) return 0;
  // Collects array elements, or object members in their order; a scalar path gives 0 views.
  for (JsonNode* child : *list) views.push_back(view_of(child));
  return static_cast<int32_t>(views.size());
}
int32_t JsonNodeOps::children(std::string_view path, std::vector<JsonNodeView>& views) const {
  return children_wide(wide(path), views);
}

bool JsonNodeOps::sort_members_wide(std::u16string_view path, bool descending, bool ignore_case) {
  // Builds nothing; a missing path or a non-object gives false.
  JsonNode* node = json_find(root_, path);
  if (!node || node->kind != kJsonObject) return false;
  auto& order = node->value.object->order.items;
  // A stable sort keeps keys that compare equal, which happens only with ignore_case, in their
  // previous order. Ascending and ignoring case, b, A, a becomes A, a, b.
  std::stable_sort(order.begin(), order.end(), [&](const JsonNode* a, const JsonNode* b) {
    const int c = compare_keys(a->key, b->key, ignore_case);
    return descending ? c > 0 : c < 0;
  });
  return true;
}
bool JsonNodeOps::sort_members(std::string_view path, bool descending, bool ignore_case) {
  return sort_members_wide(wide(path), descending, ignore_case);
}

bool JsonNodeOps::sort_with_wide(std::u16string_view path, JsonNodeComparator comparator,
                                 void* context, JsonSortAlgorithm algorithm) {
  JsonNodeList* list = child_list(json_find(root_, path));
  // A null comparator or a path that is not a container is refused.
  if (!list || !comparator) return false;
  // A negative comparator result means a sorts before b.
  auto less = [&](JsonNode* a, JsonNode* b) {
    return comparator(JsonNodeView(a), JsonNodeView(b), context) < 0;
  };
  if (algorithm == JsonSortAlgorithm::kHeap) {
    // Heap operations stay inside the range even with an inconsistent comparator.
    std::make_heap(list->begin(), list->end(), less);
    std::sort_heap(list->begin(), list->end(), less);
  } else {
    // Any algorithm other than kHeap gets a stable sort.
    std::stable_sort(list->begin(), list->end(), less);
  }
  return true;
}
bool JsonNodeOps::sort_with(std::string_view path, JsonNodeComparator comparator, void* context,
                            JsonSortAlgorithm algorithm) {
  return sort_with_wide(wide(path), comparator, context, algorithm);
}

bool JsonNodeOps::merge_text_wide(std::u16string_view path, std::u16string_view text, int32_t mode,
                                  bool add_missing) {
  // Parsing into a temporary node first means a failed parse leaves the document untouched. The
  // temporary is released on every return unless json_adopt takes it.
  JsonNodePtr parsed(json_new_node(kJsonObject));
  if (json_parse_into(parsed.get(), text, mode).code != kJsonParsed) return false;
  JsonNode* node = json_build(writable_root(), path);
  if (!node) return false;
  // When both are objects, they are merged member by member, nested objects included.
  if (node->kind == kJsonObject && parsed->kind == kJsonObject) {
    merge_objects(node, parsed.get(), add_missing);
    return true;
  }
  // Otherwise the parsed value replaces the node only when the node is a member of an object; the
  // root and array elements are refused.
  if (node == root_ || !node->parent || node->parent->kind != kJsonObject) return false;
  // json_adopt frees the detached node itself, so ownership leaves `parsed` here.
  json_adopt(node, parsed.release());
  return true;
}
bool JsonNodeOps::merge_text(std::string_view path, std::string_view text, int32_t mode,
                             bool add_missing) {
  return merge_text_wide(wide(path), wide(text), mode, add_missing);
}

bool JsonNodeOps::merge_object(std::string_view path, const JsonNodeOps& other) {
  const JsonNode* source = other.root_node();
  if (!source || source->kind != kJsonObject) return false;
  // The loop walks a copy of other's root, so when other is this document it never walks a list
  // that json_put grows.
  JsonNodePtr copy(json_deep_copy(source));
  JsonNode* node = json_build(writable_root(), wide(path));
  if (!node) return false;
  ensure_object(node);
  // An existing key's value is replaced whole, unlike merge_text, which merges nested objects
  // member by member.
  for (JsonNode* member : copy->value.object->order.items)
    json_put(node, member->key, member->key_hash, json_deep_copy(member));
  return true;
}

bool JsonNodeOps::append_all(std::string_view path, const JsonNodeOps& other) {
  const JsonNode* source = other.root_node();
  if (!source || source->kind != kJsonArray) return false;
  // A copy of the source is walked instead of the source itself, as in merge_object.
  JsonNodePtr copy(json_deep_copy(source));
  JsonNode* node = json_build(writable_root(), wide(path));
  if (!node) return false;
  ensure_array(node);
  for (JsonNode* element : copy->value.array->items) json_append(node, json_deep_copy(element));
  return true;
}

bool JsonNodeOps::swap_with(std::string_view path, const JsonNodeOps& other) {
  // The path is resolved without building; theirs is the other document's root.
  JsonNode* node = json_find(root_, wide(path));
  JsonNode* theirs = other.root_node();
  if (!node || !theirs) return false;
  // Swapping a node with one that contains it would make a node its own ancestor, so nested pairs,
  // and the same node, are refused.
  if (json_is_within(node, theirs) || json_is_within(theirs, node)) return false;
  std::swap(node->kind, theirs->kind);
  // Swapping the union moves ownership of containers between the nodes; keys and parents of both
  // stay where they are.
  std::swap(node->value, theirs->value);
  // Texts are exchanged by value: a node's text may live inside the node.
  const std::u16string text = theirs->text.str();
  theirs->text.assign(node->text);
  node->text.assign(text);
  // Children of the exchanged containers are pointed at their new owners.
  for (JsonNode* n : {node, theirs}) {
    if (JsonNodeList* list = child_list(n))
      for (JsonNode* child : *list) child->parent = n;
  }
  return true;
}

// ---- JsonDocument ----

JsonDocument::~JsonDocument() {
  json_release(root_);
}

// The moved-to document makes roots on demand; the source is left without a root.
JsonDocument::JsonDocument(JsonDocument&& other) noexcept : JsonNodeOps(other.root_) {
  makes_root_ = true;
  other.root_ = nullptr;
}

// A self-move does nothing. Otherwise the own tree is released before taking the other's, and
// makes_root_ is left as it was.
JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) {
    json_release(root_);
    root_ = other.root_;
    other.root_ = nullptr;
  }
  return *this;
}

void JsonDocument::destroy() {
  // Does the same as clear.
  clear();
}

JsonNodeView JsonDocument::copy() const {
  // Returns a view of this document's own root; no node is copied.
  return JsonNodeView(root_);
}

bool JsonDocument::set_root_node(JsonNodePtr node) {
  // A null pointer, or a node still attached to a parent, is refused.
  if (!node || node->parent) return false;
  json_release(root_);
  root_ = node.release();
  return true;
}

// Both out-parameters are optional; the result is true only for kJsonParsed.
static bool report(JsonParseOutcome outcome, int32_t* error_code, int32_t* error_position) {
  if (error_code) *error_code = outcome.code;
  if (error_position) *error_position = outcome.position;
  return outcome.code == kJsonParsed;
}

bool JsonDocument::create(std::string_view text, bool parse_it, int32_t mode, int32_t* error_code,
                          int32_t* error_position) {
  // When parse_it is false, the text is not converted at all.
  return create_wide(parse_it ? wide(text) : std::u16string(), parse_it, mode, error_code,
                     error_position);
}

bool JsonDocument::create_wide(std::u16string_view text, bool parse_it, int32_t mode,
                               int32_t* error_code, int32_t* error_position) {
  JsonNode* fresh = nullptr;
  try {
    // The new root is allocated before the old tree is released.
    fresh = json_new_node(kJsonObject);
  } catch (const std::bad_alloc&) {
    return report({kJsonOutOfMemory, 0}, error_code, error_position);  // the old tree stays
  }
  json_release(root_);
  root_ = fresh;
  // Without parsing, the document holds an empty object and reports kJsonParsed.
  if (!parse_it) return report({}, error_code, error_position);
  // After a failed parse the root is null; after empty input it stays an empty object.
  return report(json_parse_into(root_, text, mode), error_code, error_position);
}

void JsonDocument::clear() {
  // Later writes make a root again only when makes_root_ is set.
  json_release(root_);
  root_ = nullptr;
}

bool JsonDocument::parse_wide(std::u16string_view text, int32_t mode, int32_t* error_code,
                              int32_t* error_position) {
  // The parsed value replaces the root's content; empty input keeps the previous content.
  return report(json_parse_into(writable_root(), text, mode), error_code, error_position);
}

bool JsonDocument::parse(std::string_view gbk_text, int32_t mode, int32_t* error_code,
                         int32_t* error_position) {
  // The converted text ends at its first NUL; c_str guarantees the terminator.
  const std::u16string text = gbk_to_utf16(gbk_text);
  return report(json_parse_terminated(writable_root(), text.c_str(), mode), error_code,
                error_position);
}

bool JsonDocument::parse_utf8(std::string_view utf8_text, int32_t mode, int32_t* error_code,
                              int32_t* error_position) {
  // Files saved by some editors start with a byte order mark; it is no part
  // of the JSON text.
  if (utf8_text.starts_with("\xEF\xBB\xBF")) utf8_text.remove_prefix(3);
  // As in parse, the text ends at its first NUL.
  const std::u16string text = widen_utf8(utf8_text);
  return report(json_parse_terminated(writable_root(), text.c_str(), mode), error_code,
                error_position);
}

}  // namespace livekeep
