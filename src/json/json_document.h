// JSON documents: the value model, the lenient parser, path access and the
// serializer.
//
// A document holds UTF-16 text. The plain operations take and return GBK
// texts (the program's own code page), the `_wide` twins take and return
// UTF-16, and the `_utf8` forms take and return UTF-8.
//
// Paths: "data.room.owner.nickname", "user[2].nickname", "a\.b" (one key
// "a.b"), "[]" (append). Empty names are skipped; the empty path is the root.
// Reading operations never change the document and give the neutral result
// (empty text, 0, false, -1, empty view) for a path that does not resolve.
// Writing operations build the path first, turning any node whose kind does
// not fit the next segment into an object or array.
//
// Typical use:
//   JsonDocument doc;
//   doc.parse(reply_gbk);                        // or parse_utf8(reply)
//   std::string name = doc.get_text("data.room.owner.nickname");
//   int32_t users = doc.count("data.users");
//
//   JsonDocument config;
//   config.create();
//   config.set_text("config.save", folder_gbk);
//   std::string file_text = config.to_text_utf8("", /*pretty=*/true);
//
// Failures are results: parsing reports running out of memory as
// kJsonOutOfMemory; elsewhere only exhausted memory throws (std::bad_alloc).
// A document and its views belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace livekeep {

// Kind codes of a node; -1 stands for "no node".
enum JsonKind : int32_t {
  kJsonNoNode = -1,
  kJsonNull = 0,
  kJsonDouble = 1,
  kJsonInteger = 2,
  kJsonBool = 3,
  kJsonString = 4,
  kJsonArray = 5,
  kJsonObject = 6,
};

// Parse mode bits.
inline constexpr int32_t kJsonDecodeUnicode = 1;  // decode \uXXXX escapes
inline constexpr int32_t kJsonIgnoreScalar = 2;   // a top level that is no container gives null
inline constexpr int32_t kJsonDefaultMode = kJsonDecodeUnicode;

// Parse error codes (0 means parsed).
enum JsonParseError : int32_t {
  kJsonParsed = 0,
  kJsonEmptyInput = -2,    // empty or unterminated text
  kJsonOutOfMemory = -3,   // out of memory, or a value could not be stored
  kJsonObjectSyntax = -4,  // a key where none may stand, a container where a key belongs, ...
  kJsonUnclosed = -5,      // the text ended inside an open object or array
  kJsonBadToken = -6,      // unrecognised literal, malformed number, key without value, ...
  kJsonOpenQuote = -7,     // the text ended inside a quoted run
  kJsonTooDeep = -8,       // containers nested deeper than kJsonMaxDepth
};

// How deep the parser lets containers nest. Far beyond any real document; a
// file of nothing but "[" must fail at once instead of building a tree of
// millions of levels.
inline constexpr size_t kJsonMaxDepth = 10000;

// One value of a document; opaque outside the json library.
struct JsonNode;

// Releases a detached node and everything below it.
struct JsonNodeDeleter {
  void operator()(JsonNode* node) const;
};
using JsonNodePtr = std::unique_ptr<JsonNode, JsonNodeDeleter>;

class JsonNodeView;

// Comparator for sort_with: negative, 0 or positive like strcmp.
using JsonNodeComparator = int (*)(const JsonNodeView& a, const JsonNodeView& b, void* context);

// Algorithm choice for sort_with.
enum class JsonSortAlgorithm : int32_t {
  kStable = 0,  // merge sort, keeps equal nodes in order
  kHeap = 1,    // heap sort, no extra memory
};

// The operations shared by documents and views, in their fixed order. Every
// operation works below `root`: the document's root, or the node a view is on.
class JsonNodeOps {
 public:
  bool has_root() const;        // true when there is a root node
  JsonNode* root_node() const;  // the root node itself (owned by its document)

  // Serializer: the node at `path` as JSON text; empty for a missing path.
  std::u16string to_text_wide(std::u16string_view path = {}, bool pretty = false,
                              bool escape = true, int32_t initial_size = 1024) const;
  std::string to_text(std::string_view path = {}, bool pretty = false, bool escape = true,
                      int32_t initial_size = 1024) const;
  std::string to_text_utf8(std::string_view path = {}, bool pretty = false, bool escape = true,
                           int32_t initial_size = 1024) const;

  JsonKind kind_of(std::string_view path) const;  // kind code, kJsonNoNode when absent
  JsonKind kind_of_wide(std::u16string_view path) const;
  JsonNodeView parent_of(std::string_view path) const;  // view on the parent (empty for the root)
  JsonNodeView parent_of_wide(std::u16string_view path) const;
  int32_t count(std::string_view path) const;  // members of an object, elements of an array, else 0
  int32_t count_wide(std::u16string_view path) const;
  bool remove_member_wide(std::u16string_view path, std::u16string_view key);  // true when removed
  bool remove_member(std::string_view path, std::string_view key);
  bool remove_element(std::string_view path, int32_t index);  // true when removed
  bool remove_element_wide(std::u16string_view path, int32_t index);
  bool empty_at(std::string_view path);  // the node becomes null
  bool empty_at_wide(std::u16string_view path);
  static JsonNodePtr new_node(JsonKind kind);  // detached node holding the kind's default
  JsonNodeView add_member(std::string_view path, std::string_view key,
                          JsonKind kind);  // new member
  JsonNodeView add_member_wide(std::u16string_view path, std::u16string_view key, JsonKind kind);
  bool set_member_copy(std::string_view path, std::string_view key, const JsonNodeOps& other);
  bool set_member_copy_wide(
      std::u16string_view path, std::u16string_view key,
      const JsonNodeOps& other);  // member becomes a deep copy of other's root
  JsonNodeView insert_member_wide(std::u16string_view path, int32_t position,
                                  std::u16string_view key,
                                  JsonKind kind);  // new member at position
  JsonNodeView insert_member(std::string_view path, int32_t position, std::string_view key,
                             JsonKind kind);
  bool put_member_copy(std::string_view path, std::string_view key, const JsonNodeOps& other);
  bool put_member_copy_wide(std::u16string_view path, std::u16string_view key,
                            const JsonNodeOps& other);  // same as set_member_copy
  JsonNodeView member_view(std::string_view path, std::string_view key) const;  // view on a member
  JsonNodeView member_view_wide(std::u16string_view path, std::u16string_view key) const;
  std::u16string key_of_wide(std::u16string_view path) const;  // the node's member key
  std::string key_of(std::string_view path) const;
  JsonNodeView append_new(std::string_view path, JsonKind kind);  // appends a new array element
  JsonNodeView append_new_wide(std::u16string_view path, JsonKind kind);
  bool append_copy(std::string_view path, const JsonNodeOps& other);  // appends a deep copy
  bool append_copy_wide(std::u16string_view path, const JsonNodeOps& other);
  JsonNodeView insert_new(std::string_view path, int32_t index, JsonKind kind);  // inserts element
  JsonNodeView insert_new_wide(std::u16string_view path, int32_t index, JsonKind kind);
  JsonNodeView element_view(std::string_view path, int32_t index) const;  // element or n-th member
  JsonNodeView element_view_wide(std::u16string_view path, int32_t index) const;
  bool set_element_copy(std::string_view path, int32_t index, const JsonNodeOps& other);
  bool set_element_copy_wide(std::u16string_view path, int32_t index,
                             const JsonNodeOps& other);   // element becomes a deep copy
  bool path_exists_wide(std::u16string_view path) const;  // every segment resolves
  bool path_exists(std::string_view path) const;
  JsonNodeView node_view(std::string_view path);  // view on the node, building the path
  JsonNodeView node_view_wide(std::u16string_view path);
  bool make_object(std::string_view path, int32_t bucket_count = 11);  // empty object
  bool make_object_wide(std::u16string_view path, int32_t bucket_count = 11);
  bool make_array(std::string_view path, int32_t capacity = 8);  // empty array
  bool make_array_wide(std::u16string_view path, int32_t capacity = 8);
  bool set_text(std::string_view path, std::string_view text);  // stores a string
  bool set_text_wide(std::u16string_view path, std::u16string_view text);
  bool set_null_wide(std::u16string_view path);  // stores null
  bool set_null(std::string_view path);
  bool set_bool_wide(std::u16string_view path, bool value);  // stores a bool
  bool set_bool(std::string_view path, bool value);
  bool set_double_wide(std::u16string_view path, double value);  // stores a double
  bool set_double(std::string_view path, double value);
  bool set_int64_wide(std::u16string_view path, int64_t value);  // stores an integer
  bool set_int64(std::string_view path, int64_t value);
  bool set_int_wide(std::u16string_view path, int32_t value);  // stores an integer
  bool set_int(std::string_view path, int32_t value);
  bool parse_at(std::string_view path, std::string_view text,
                int32_t mode = kJsonDefaultMode);  // parses GBK text into the node
  bool parse_at_wide(std::u16string_view path, std::u16string_view text,
                     int32_t mode = kJsonDefaultMode);
  bool set_copy(std::string_view path, const JsonNodeOps& other);  // node becomes a deep copy
  bool set_copy_wide(std::u16string_view path, const JsonNodeOps& other);
  std::string number_text_of(std::string_view path) const;  // number text as written
  std::u16string number_text_of_wide(std::u16string_view path) const;
  std::string get_text(std::string_view path) const;  // numbers as written, strings; else empty
  std::u16string get_text_wide(std::u16string_view path) const;
  bool is_truthy_wide(std::u16string_view path) const;  // non-zero number or true
  bool is_truthy(std::string_view path) const;
  double get_double_wide(std::u16string_view path) const;  // numeric value, 0 when none
  double get_double(std::string_view path) const;
  int64_t get_int64_wide(std::u16string_view path) const;  // 64-bit value, 0 when none
  int64_t get_int64(std::string_view path) const;
  int32_t get_int_wide(std::u16string_view path) const;  // 32-bit value, 0 when none
  int32_t get_int(std::string_view path) const;
  int32_t member_names_wide(std::u16string_view path,
                            std::vector<std::u16string>& names) const;  // keys in order
  int32_t member_names(std::string_view path, std::vector<std::string>& names) const;
  int32_t children_wide(std::u16string_view path,
                        std::vector<JsonNodeView>& views) const;  // members or elements
  int32_t children(std::string_view path, std::vector<JsonNodeView>& views) const;
  bool sort_members_wide(std::u16string_view path, bool descending = false,
                         bool ignore_case = false);  // reorders an object's members by key
  bool sort_members(std::string_view path, bool descending = false, bool ignore_case = false);
  bool sort_with_wide(std::u16string_view path, JsonNodeComparator comparator, void* context,
                      JsonSortAlgorithm algorithm = JsonSortAlgorithm::kStable);
  bool sort_with(std::string_view path, JsonNodeComparator comparator, void* context,
                 JsonSortAlgorithm algorithm = JsonSortAlgorithm::kStable);
  bool merge_text_wide(std::u16string_view path, std::u16string_view text,
                       int32_t mode = kJsonDefaultMode,
                       bool add_missing = false);  // merges parsed text into the node
  bool merge_text(std::string_view path, std::string_view text, int32_t mode = kJsonDefaultMode,
                  bool add_missing = false);
  bool merge_object(std::string_view path, const JsonNodeOps& other);  // copies other's members in
  bool append_all(std::string_view path, const JsonNodeOps& other);    // copies other's elements in
  bool swap_with(std::string_view path, const JsonNodeOps& other);     // exchanges the two contents

 protected:
  JsonNodeOps() = default;
  explicit JsonNodeOps(JsonNode* root) : root_(root) {}
  JsonNodeOps(const JsonNodeOps&) = default;
  JsonNodeOps& operator=(const JsonNodeOps&) = default;
  ~JsonNodeOps() = default;

  // The node writing operations start at: the root, which a document makes
  // (an empty object) when it has none.
  JsonNode* writable_root();

  JsonNode* root_ = nullptr;
  bool makes_root_ = false;
};

// A non-owning handle on one node of a document. Copying copies the
// reference; destroying releases nothing. It must not outlive the node.
class JsonNodeView : public JsonNodeOps {
 public:
  JsonNodeView() = default;
  explicit JsonNodeView(JsonNode* node) : JsonNodeOps(node) {}
  JsonNodeView(const JsonNodeView&) = default;
  JsonNodeView& operator=(const JsonNodeView&) = default;
  ~JsonNodeView() = default;

  void set_root_node(JsonNode* node) { root_ = node; }  // points the view at another node
  bool empty() const { return root_ == nullptr; }
};

// The owning document.
class JsonDocument : public JsonNodeOps {
 public:
  JsonDocument() { makes_root_ = true; }
  ~JsonDocument();
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  JsonDocument(JsonDocument&& other) noexcept;
  JsonDocument& operator=(JsonDocument&& other) noexcept;

  void destroy();             // releases the tree (the destructor does the same)
  JsonNodeView copy() const;  // another handle on the same root; the tree is not copied
  // has_root, root_node and the path operations come from JsonNodeOps.
  bool set_root_node(JsonNodePtr node);  // takes a detached node as the new root

  // Makes an empty object the root (the old tree is released); with parse_it
  // also parses `text` into it.
  bool create(std::string_view text = {}, bool parse_it = false, int32_t mode = kJsonDefaultMode,
              int32_t* error_code = nullptr, int32_t* error_position = nullptr);
  bool create_wide(std::u16string_view text = {}, bool parse_it = false,
                   int32_t mode = kJsonDefaultMode, int32_t* error_code = nullptr,
                   int32_t* error_position = nullptr);
  void clear();  // releases the tree; no root afterwards
  // Parses the text into the root (an empty object root is made first when
  // there is none); true when the error code is 0. On failure the root is
  // null, except after kJsonEmptyInput, which changes nothing.
  bool parse_wide(std::u16string_view text, int32_t mode = kJsonDefaultMode,
                  int32_t* error_code = nullptr, int32_t* error_position = nullptr);
  bool parse(std::string_view gbk_text, int32_t mode = kJsonDefaultMode,
             int32_t* error_code = nullptr, int32_t* error_position = nullptr);
  bool parse_utf8(std::string_view utf8_text, int32_t mode = kJsonDefaultMode,
                  int32_t* error_code = nullptr, int32_t* error_position = nullptr);

  JsonNodeView view() const { return JsonNodeView(root_); }  // a view on the root
};

}  // namespace livekeep
