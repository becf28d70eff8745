// A JSON value held by a script engine of its own, read and changed by
// evaluating short script expressions built from path texts.
//
// It serves the remote-settings and update replies. Everything else the
// program reads (platform replies, config.json) goes through JsonDocument.
//
// Paths are script member expressions: "['status']", "data.list[0]". An empty
// path addresses the whole value; "['x']" and "x" are taken below the
// variable (resolve_path). Texts in and out are GBK; the engine holds UTF-8.
//
// Backslashes: a text stored with set_value (or as a plain-text element) keeps
// every backslash as the stand-in character U+2400 (`str_Code`); every read
// turns the stand-in back. Plain reads give a backslash; JSON reads give the
// JSON escape "\\" so their output is valid JSON that decodes to the stored
// text.
//
// Security: `parse` never runs its text as script. It goes through the
// engine's native JSON parser only, so a reply from the network cannot run
// code (an endless loop would hang the calling thread for good: the engine
// cannot interrupt a running script). The other operations DO evaluate what
// they are given: every path, the value of set_value with is_json, the
// expression of set_expression and the value of add_element/set_element with
// is_json are script. They are for the program's own literal texts; network
// text must only ever go through `parse` (and then be read with fixed paths).
//
// Failures are results: a script error, a missing member or an object
// without engine reads as false, the empty text, 0 or kScriptNull; nothing
// throws out of the engine and nothing a caller passes can abort the process.
// Each evaluation runs in a protected call. Duktape's fatal handler is only
// reached through an unprotected engine call, which this class never makes;
// should it fire anyway it records the message, jumps back to the operation
// that entered the engine (which then fails) and the engine is abandoned:
// has_engine() turns false, the heap is leaked rather than touched again, and
// the next `parse` starts a fresh engine.
//
// An object and its copies share one engine and belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace livekeep {

// What `parse` reports about its last error. `number` is the engine's error
// code (0 when the parse met no error), `source` the error's name
// ("SyntaxError"), `description` its message; for a JSON syntax error
// `line`/`column` (1-based, in characters) point at the character where the
// parser stopped and `text` holds that line of the input.
struct ScriptError {
  int32_t number = 0;
  std::string source, description, help_file;
  int32_t help_context = 0;
  std::string text;
  int32_t line = 0, column = 0;
};

enum ScriptValueType : int32_t {
  kScriptNull = 0,  // null, undefined, or the path did not evaluate
  kScriptBool = 1,
  kScriptNumber = 2,
  kScriptObject = 4,
  kScriptArray = 5,
  kScriptString = 6,
  kScriptOther = 255,
};

// GBK of "[2020年7月20日20时0分0秒]"; all_values joins and splits with it.
inline constexpr std::string_view kAllValuesSeparator =
    "[2020\xC4\xEA"
    "7\xD4\xC2"
    "20\xC8\xD5"
    "20\xCA\xB1"
    "0\xB7\xD6"
    "0\xC3\xEB]";

namespace script_json_internal {
class ScriptEngine;
}

class ScriptJsonObject {
 public:
  // Construction runs init(); has_engine() tells whether it succeeded.
  explicit ScriptJsonObject(std::string var_name = "da");
  ~ScriptJsonObject();
  ScriptJsonObject(const ScriptJsonObject&) = delete;
  ScriptJsonObject& operator=(const ScriptJsonObject&) = delete;

  // Same variable, same engine: changes through either are seen by both.
  std::unique_ptr<ScriptJsonObject> copy() const;
  // A fresh engine with the support functions and the variable set to {}.
  // Copies made earlier keep the previous engine.
  bool init();
  bool has_engine() const;

  // Parses `text` (GBK) as JSON into the variable; never evaluates it as
  // script, and `as_literal` changes nothing. Only strict JSON is accepted
  // (no unquoted keys, single quotes or comments). True when the variable
  // holds a non-null value afterwards; after a failure it holds null. Nesting
  // deeper than about 1000 levels is refused. `error`, when given, is filled.
  bool parse(std::string_view text, bool as_literal = false, ScriptError* error = nullptr);
  bool clear();
  std::string to_json() const;

  // Mutations return true when their script ran without an error.
  // is_json false: `value` is stored as that exact text. is_json true:
  // `value` is script (empty means {}); merged into an existing plain object,
  // otherwise assigned through eval(value), so a JSON string literal is
  // evaluated a second time: pass texts with is_json false.
  bool set_value(std::string path, std::string_view value, bool is_json);
  bool set_expression(std::string path, std::string_view expression);
  // Prefixes `path` with the variable unless it already names an existing
  // value below it; true when the result is not null or undefined.
  bool resolve_path(std::string& path) const;
  bool exists(std::string path) const;
  ScriptValueType type_of(std::string path) const;
  // as_json false: the value's own toString ("1" for 1, "a,b" for an array).
  std::string get_text(std::string path, bool as_json = false) const;
  int32_t member_names(std::string path, std::vector<std::string>& names) const;
  // The length of an array; 0 for anything else.
  int32_t count(std::string path) const;
  // A new, independent object (variable "da") holding a copy of the value;
  // its value is null when the path names nothing. Never null itself.
  std::unique_ptr<ScriptJsonObject> get_object(std::string path) const;
  // Turns a non-array at `path` into an empty array first.
  bool add_element(std::string path, std::string_view value, bool is_json, bool at_front = false);
  std::unique_ptr<ScriptJsonObject> get_element_object(int32_t index, std::string path) const;
  std::string get_element_text(int32_t index, std::string path, bool as_json = false) const;
  bool set_element(int32_t index, std::string path, std::string_view value, bool is_json);
  bool remove_element(int32_t index, std::string path);
  // The script's delete: true when the member is gone (or never was); false
  // for the variable itself, which cannot be deleted.
  bool delete_member(std::string path);
  bool set_number(std::string path, double number);
  // The value converted as the script converts to a number; 0 when it is
  // missing or converts to NaN.
  double get_number(std::string path) const;
  std::string get_json(std::string path) const;
  // The texts, numbers and booleans below `path` (and, when recursive, below
  // its nested objects and arrays), in enumeration order, as texts. They are
  // joined with kAllValuesSeparator and split again, so a stored text that
  // contains the separator comes back as several entries.
  int32_t all_values(std::string path, bool recursive, std::vector<std::string>& values) const;

 private:
  ScriptJsonObject(std::string var_name,
                   std::shared_ptr<script_json_internal::ScriptEngine> engine);

  bool parse_utf8(std::string_view json, ScriptError* error);
  std::string expression(std::string path) const;  // resolved, UTF-8
  bool runs(const std::string& script) const;
  bool flag(const std::string& script) const;
  std::string text(const std::string& script) const;  // UTF-8
  double number(const std::string& script) const;
  std::unique_ptr<ScriptJsonObject> object_of(const std::string& value_expression) const;

  std::string var_name_;
  std::shared_ptr<script_json_internal::ScriptEngine> engine_;
};

}  // namespace livekeep
