/*
 * Keeps a JSON document as a global variable inside an embedded Duktape engine, and reads and
 * edits it by generating script text. ScriptEngine wraps one heap: create builds it under a setjmp
 * recovery point, and run and decode_json_into enter it through duk_safe_call, recording any
 * thrown error or fatal failure in last_error. ScriptJsonObject holds the variable name and a
 * shared engine; init loads the support functions and declares the variable. Each public method
 * turns its GBK path into a full script expression through resolve_path and runs a short script
 * through runs, flag, text or number. Backslashes in stored text are held inside the engine as the
 * str_Code character and are turned back whenever text or JSON is read.
 */
#include "json/script_json_object.h"

#include <duktape.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <limits>
#include <utility>

#include "text/encoding.h"

namespace livekeep {
namespace script_json_internal {

// The support functions every engine starts with. JSON.stringify and
// JSON.parse are the engine's own.
constexpr std::string_view kSupportScript = R"js(
function get__nodeValue(str_json, recursion) {
  if (typeof str_json !== 'object' || str_json === null) return str_all;
  for (var name in str_json) {
    var member = str_json[name];
    var kind = typeof member;
    if (kind === 'object' && member !== null) {
      if (recursion) get__nodeValue(member, recursion);
    } else if (kind === 'string' || kind === 'number' || kind === 'boolean') {
      str_all.push(member);
    }
  }
  return str_all;
}

function get__count(c) {
  return Object.prototype.toString.call(c) === '[object Array]' ? c.length : 0;
}

function get__name_All(a) {
  if (Object.prototype.toString.call(a) !== '[object Object]') return '';
  var names = [];
  for (var name in a) {
    if (typeof a[name] !== 'function') names.push(name);
  }
  return names.join('\r\n');
}

// Merges `source` into `target` and returns the result. An array takes the
// elements of an array source (any other source as one element). Otherwise
// each member of `source` replaces a text, boolean, number, null or missing
// member of `target`, and is merged into an object or array member.
function get__extend(target, source) {
  if (Object.prototype.toString.call(target) === '[object Array]') {
    if (Object.prototype.toString.call(source) === '[object Array]') {
      for (var i = 0; i < source.length; i++) target.push(source[i]);
    } else {
      target.push(source);
    }
    return target;
  }
  if (typeof source !== 'object' || source === null) return target;
  for (var name in source) {
    var member = target[name];
    if (typeof member === 'object' && member !== null) {
      target[name] = get__extend(member, source[name]);
    } else if (typeof member !== 'function') {
      target[name] = source[name];
    }
  }
  return target;
}
)js";

// Selects between DUK_COMPILE_EVAL and plain program compilation in eval_body.
enum class CodeKind {
  kProgram,  // global code: its var declarations cannot be deleted
  kEval,     // eval code, as an expression is evaluated
};

// Chooses how eval_body converts the completion value and which ScriptResult field run fills.
enum class ResultKind { kNone, kFlag, kNumber, kText };

struct ScriptResult {
  bool flag = false;
  double number = 0;
  std::string text;  // UTF-8
};

struct LastError {
  int32_t number = 0;   // the engine's error code; 0 when none
  std::string name;     // UTF-8
  std::string message;  // UTF-8
  int32_t line = 0;     // line of a script error, when the engine knows it
};

// One Duktape heap. Every entry into Duktape runs under a recovery point for
// the fatal handler, and every evaluation inside a protected call.
class ScriptEngine {
 public:
  // Returns nullptr when heap creation fails or hits a fatal error.
  static std::shared_ptr<ScriptEngine> create();
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Once broken_ is set, every later run and decode fails at once and the destructor leaves the
  // heap alone.
  bool usable() const { return ctx_ != nullptr && !broken_; }
  // Runs `script` (UTF-8); false when it threw, leaving the error in
  // last_error().
  bool run(std::string_view script, CodeKind code, ResultKind kind, ScriptResult* result);
  // The global `name` becomes the value of `json` (UTF-8), decoded by the
  // engine's JSON parser; nothing in `json` is ever executed.
  bool decode_json_into(std::string_view name, std::string_view json);
  const LastError& last_error() const { return last_error_; }
  void clear_last_error() { last_error_ = {}; }

 private:
  // Arguments of the functions Duktape runs. They are plain structs, and the
  // functions hold no C++ object with a destructor: Duktape leaves them by
  // longjmp when a script throws.
  struct EvalCall {
    const char* text;
    size_t size;
    CodeKind code;
    ResultKind kind;
  };
  struct DecodeCall {
    const char* name;
    size_t name_size;
    const char* json;
    size_t json_size;
  };
  // Filled by describe_body: the duk_get_error_code of the thrown value, and its lineNumber, or 0
  // when that is not a number.
  struct ErrorFacts {
    duk_errcode_t code;
    double line;
  };
  // Carries a duk_safe_call through with_recovery, whose step takes a single pointer; rc is preset
  // to DUK_EXEC_ERROR so that a fatal exit reads as a failure.
  struct ProtectedCall {
    duk_safe_call_function body;
    void* udata;
    duk_idx_t nargs;
    duk_idx_t nrets;
    duk_int_t rc;
  };

  ScriptEngine() = default;

  [[noreturn]] static void on_fatal(void* udata, const char* message);
  bool with_recovery(void (*step)(ScriptEngine*, void*), void* arg);
  bool call_protected(ProtectedCall& call);
  void record_error();
  void record_fatal();

  static void create_heap_step(ScriptEngine* engine, void* arg);
  static void destroy_heap_step(ScriptEngine* engine, void* arg);
  static void protected_call_step(ScriptEngine* engine, void* arg);
  static duk_ret_t eval_body(duk_context* ctx, void* udata);
  static duk_ret_t decode_body(duk_context* ctx, void* udata);
  static duk_ret_t describe_body(duk_context* ctx, void* udata);

  duk_context* ctx_ = nullptr;
  std::jmp_buf* recovery_ = nullptr;  // set while Duktape runs under with_recovery
  bool broken_ = false;               // a fatal error left the heap in an unknown state
  // With 160 bytes, at most 159 characters of a fatal message are kept, plus the terminator.
  std::array<char, 160> fatal_message_{};
  LastError last_error_;
};

std::shared_ptr<ScriptEngine> ScriptEngine::create() {
  std::shared_ptr<ScriptEngine> engine(new ScriptEngine());
  if (!engine->with_recovery(&create_heap_step, nullptr) || engine->ctx_ == nullptr) return nullptr;
  return engine;
}

ScriptEngine::~ScriptEngine() {
  // A heap a fatal error left behind is abandoned: destroying it could run
  // into the same fault.
  if (usable()) with_recovery(&destroy_heap_step, nullptr);
}

// Duktape must never get control back from here. With a recovery point (the
// only way this class enters Duktape) the failure is recorded and control
// jumps back to the operation, which fails; the heap is never used again.
// Without one, Duktape was entered where it cannot be left safely.
void ScriptEngine::on_fatal(void* udata, const char* message) {
  auto* engine = static_cast<ScriptEngine*>(udata);
  if (engine == nullptr || engine->recovery_ == nullptr) std::abort();
  engine->broken_ = true;
  size_t i = 0;
  // Stopping at size minus one keeps index i in range for the terminator written after the loop.
  for (; message != nullptr && message[i] != '\0' && i + 1 < engine->fatal_message_.size(); ++i) {
    engine->fatal_message_[i] = message[i];
  }
  engine->fatal_message_[i] = '\0';
  // Jumps to the setjmp in with_recovery, which then returns false.
  std::longjmp(*engine->recovery_, 1);
}

// The frames between setjmp and the fatal handler's longjmp are Duktape's
// and the trivial step functions below, so no destructor is skipped.
bool ScriptEngine::with_recovery(void (*step)(ScriptEngine*, void*), void* arg) {
  // The jmp_buf lives in this frame, so it is valid only while step runs; recovery_ is cleared on
  // both exits, and on_fatal aborts instead of jumping when it finds no recovery point.
  std::jmp_buf recovery;
  recovery_ = &recovery;
  if (setjmp(recovery) != 0) {
    recovery_ = nullptr;
    broken_ = true;
    return false;
  }
  step(this, arg);
  recovery_ = nullptr;
  return true;
}

void ScriptEngine::create_heap_step(ScriptEngine* engine, void* /*arg*/) {
  // The engine is passed as the heap's udata, which is how on_fatal finds its engine.
  engine->ctx_ = duk_create_heap(nullptr, nullptr, nullptr, engine, &on_fatal);
}

void ScriptEngine::destroy_heap_step(ScriptEngine* engine, void* /*arg*/) {
  duk_destroy_heap(engine->ctx_);
  engine->ctx_ = nullptr;
}

void ScriptEngine::protected_call_step(ScriptEngine* engine, void* arg) {
  auto* call = static_cast<ProtectedCall*>(arg);
  // The body receives the top nargs values of the current stack as its arguments.
  call->rc = duk_safe_call(engine->ctx_, call->body, call->udata, call->nargs, call->nrets);
}

// Leaves `nrets` values on the stack either way (the error first on failure),
// unless a fatal error abandoned the heap.
bool ScriptEngine::call_protected(ProtectedCall& call) {
  // A true return means only that Duktape returned; whether the script threw is left in call.rc
  // for the caller.
  call.rc = DUK_EXEC_ERROR;
  if (!with_recovery(&protected_call_step, &call)) {
    record_fatal();
    return false;
  }
  return true;
}

duk_ret_t ScriptEngine::eval_body(duk_context* ctx, void* udata) {
  const auto* call = static_cast<const EvalCall*>(udata);
  // The compiled function is called with the global object as this, and its value becomes the
  // single result.
  const duk_uint_t flags = call->code == CodeKind::kEval ? DUK_COMPILE_EVAL : 0;
  duk_compile_lstring(ctx, flags, call->text, call->size);
  duk_push_global_object(ctx);
  duk_call_method(ctx, 0);
  switch (call->kind) {
    case ResultKind::kFlag:
      duk_to_boolean(ctx, -1);
      break;
    case ResultKind::kNumber:
      duk_to_number(ctx, -1);
      break;
    case ResultKind::kText:
      // Any non-string result, including undefined from a missing member, becomes an empty string
      // rather than "undefined".
      if (!duk_is_string(ctx, -1)) {
        duk_pop(ctx);
        duk_push_lstring(ctx, "", 0);
      }
      break;
    case ResultKind::kNone:
      break;
  }
  return 1;
}

duk_ret_t ScriptEngine::decode_body(duk_context* ctx, void* udata) {
  const auto* call = static_cast<const DecodeCall*>(udata);
  duk_push_global_object(ctx);
  duk_push_lstring(ctx, call->json, call->json_size);
  // duk_json_decode replaces the string in place; a syntax error throws before the put, so the
  // global keeps its old value.
  duk_json_decode(ctx, -1);
  duk_put_prop_lstring(ctx, -2, call->name, call->name_size);
  return 0;
}

// [error] -> [name, message]. Reading the members may run script (a thrown
// object can have getters), hence its own protected call.
duk_ret_t ScriptEngine::describe_body(duk_context* ctx, void* udata) {
  auto* facts = static_cast<ErrorFacts*>(udata);
  // A value that is not an Error gives 0, which record_error maps to DUK_ERR_ERROR.
  facts->code = duk_get_error_code(ctx, 0);
  if (duk_is_object(ctx, 0)) {
    duk_get_prop_string(ctx, 0, "name");
    duk_get_prop_string(ctx, 0, "message");
    duk_get_prop_string(ctx, 0, "lineNumber");
    // The stack here is [error, name, message, lineNumber]; the pop drops lineNumber.
    facts->line = duk_is_number(ctx, 3) ? duk_get_number(ctx, 3) : 0;
    duk_pop(ctx);
  } else {
    duk_push_undefined(ctx);
    duk_push_undefined(ctx);
  }
  if (duk_is_undefined(ctx, 1)) {
    duk_push_string(ctx, "Error");
    duk_replace(ctx, 1);
  }
  if (duk_is_undefined(ctx, 2)) {  // a thrown value that is no Error
    // So throw 'x' is reported with the message x.
    duk_dup(ctx, 0);
    duk_replace(ctx, 2);
  }
  // A name or message that is an object is converted here, which can run its toString.
  duk_to_string(ctx, 1);
  duk_to_string(ctx, 2);
  return 2;
}

// Takes the error a failed protected call left on the stack.
void ScriptEngine::record_error() {
  ErrorFacts facts{0, 0};
  ProtectedCall call{&describe_body, &facts, 1, 2, DUK_EXEC_ERROR};
  // After a fatal failure record_fatal has already filled last_error_, and the abandoned heap is
  // not touched, so nothing is popped.
  if (!call_protected(call)) return;
  last_error_ = {};
  last_error_.number = facts.code != 0 ? facts.code : DUK_ERR_ERROR;
  if (call.rc == DUK_EXEC_SUCCESS) {
    duk_size_t size = 0;
    const char* name = duk_get_lstring(ctx_, -2, &size);
    last_error_.name.assign(name != nullptr ? name : "", name != nullptr ? size : 0);
    const char* message = duk_get_lstring(ctx_, -1, &size);
    last_error_.message.assign(message != nullptr ? message : "", message != nullptr ? size : 0);
    // Line numbers outside 1 to INT32_MAX leave line at 0.
    if (facts.line >= 1 && facts.line <= std::numeric_limits<int32_t>::max()) {
      last_error_.line = static_cast<int32_t>(facts.line);
    }
  } else {
    // describe_body threw in its turn; the message stays empty.
    last_error_.name = "Error";
  }
  duk_pop_2(ctx_);  // the stack holds exactly these two values
}

void ScriptEngine::record_fatal() {
  last_error_ = {};
  last_error_.number = DUK_ERR_ERROR;
  last_error_.name = "FatalError";
  last_error_.message = fatal_message_.data();
}

bool ScriptEngine::run(std::string_view script, CodeKind code, ResultKind kind,
                       ScriptResult* result) {
  // An engine that is broken or has no heap fails without touching last_error.
  if (!usable()) return false;
  EvalCall eval{script.data(), script.size(), code, kind};
  ProtectedCall call{&eval_body, &eval, 0, 1, DUK_EXEC_ERROR};
  if (!call_protected(call)) return false;
  if (call.rc != DUK_EXEC_SUCCESS) {
    // The failed call left the thrown value as its one result, which record_error consumes.
    record_error();
    return false;
  }
  // Reading the value the call left and popping it cannot throw.
  if (result != nullptr) {
    switch (kind) {
      case ResultKind::kFlag:
        result->flag = duk_get_boolean(ctx_, -1) != 0;
        break;
      case ResultKind::kNumber:
        result->number = duk_get_number(ctx_, -1);
        break;
      case ResultKind::kText: {
        duk_size_t size = 0;
        const char* text = duk_get_lstring(ctx_, -1, &size);
        result->text.assign(text != nullptr ? text : "", text != nullptr ? size : 0);
        break;
      }
      case ResultKind::kNone:
        break;
    }
  }
  // Pops the one result eval_body returned, so the value stack stays balanced from call to call.
  duk_pop(ctx_);
  return true;
}

bool ScriptEngine::decode_json_into(std::string_view name, std::string_view json) {
  if (!usable()) return false;
  DecodeCall decode{name.data(), name.size(), json.data(), json.size()};
  // decode_body returns no value but one result is requested, so there is always a single value
  // for the pop below.
  ProtectedCall call{&decode_body, &decode, 0, 1, DUK_EXEC_ERROR};
  if (!call_protected(call)) return false;
  if (call.rc != DUK_EXEC_SUCCESS) {
    record_error();
    return false;
  }
  duk_pop(ctx_);
  return true;
}

}  // namespace script_json_internal

namespace {

using script_json_internal::CodeKind;
using script_json_internal::kSupportScript;
using script_json_internal::ResultKind;
using script_json_internal::ScriptEngine;
using script_json_internal::ScriptResult;

// Appended to a script giving a text: stand-ins back to backslashes, as a
// plain text and as JSON (where the backslash must be escaped).
constexpr std::string_view kStandInsToText = R"(.replace(str_reg, '\\'))";
constexpr std::string_view kStandInsToJson = R"(.replace(str_reg, '\\\\'))";

// A script string literal holding exactly `utf8`, whose backslashes become
// stand-ins once evaluated.
std::string stored_text_literal(std::string_view utf8) {
  // The literal is single-quoted; escaping double quotes as well leaves the value unchanged.
  std::string out = "'";
  out.reserve(utf8.size() + 40);
  for (const char c : utf8) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  // Example: a\b becomes 'a\\b'.replace(/\\/g, str_Code), which evaluates to a, the str_Code
  // character, then b; reads reverse this with kStandInsToText or kStandInsToJson.
  out += R"('.replace(/\\/g, str_Code))";
  return out;
}

// The shortest text the script reads back as exactly `number`.
std::string number_literal(double number) {
  // NaN and Infinity are the script's own globals, so these values also read back exactly.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  std::array<char, 64> buffer{};
  // std::to_chars without a format gives the shortest text that parses back to the same double:
  // 0.1 gives "0.1", 1e21 gives "1e+21".
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  if (ec != std::errc()) return "NaN";
  // The parentheses keep a negative value as one operand wherever it is spliced, so -2 gives
  // "(-2)".
  return "(" + std::string(buffer.data(), end) + ")";
}

// Splits UTF-8 `joined` on `separator` and gives the pieces in GBK; an empty
// text gives no piece.
std::vector<std::string> split_to_gbk(std::string_view joined, std::string_view separator) {
  std::vector<std::string> pieces;
  if (joined.empty()) return pieces;
  size_t start = 0;
  while (true) {
    const size_t at = joined.find(separator, start);
    if (at == std::string_view::npos) {
      // A trailing separator leaves a final empty piece: "a\r\nb\r\n" gives a, b and an empty
      // string.
      pieces.push_back(utf8_to_gbk(joined.substr(start)));
      return pieces;
    }
    pieces.push_back(utf8_to_gbk(joined.substr(start, at - start)));
    start = at + separator.size();
  }
}

int32_t clamped_count(double value) {
  // NaN and negative values give 0 through the negated comparison; 3.7 is truncated to 3.
  if (!(value > 0)) return 0;
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// The engine's JSON parser says "(at offset N)", N just past the character
// where it stopped; -1 when the message names no offset.
int64_t json_error_offset(std::string_view message) {
  constexpr std::string_view kMarker = "(at offset ";
  const size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return -1;
  int64_t offset = -1;
  const char* first = message.data() + at + kMarker.size();
  // Example: "... (at offset 12)" gives 12; a marker with no digits after it gives -1.
  const auto [end, ec] = std::from_chars(first, message.data() + message.size(), offset);
  if (ec != std::errc() || end == first) return -1;
  return offset;
}

// Line, column (in characters) and line text of the character before
// `offset` in `json`.
void locate_in_json(std::string_view json, int64_t offset, ScriptError& error) {
  size_t at = offset > 0 ? static_cast<size_t>(offset - 1) : 0;
  at = std::min(at, json.size());
  const size_t line_start = at == 0 ? 0 : json.rfind('\n', at - 1) + 1;  // npos + 1 == 0
  size_t line_end = json.find('\n', at);
  if (line_end == std::string_view::npos) line_end = json.size();
  int64_t line = 1;
  for (size_t i = 0; i < line_start; ++i) line += json[i] == '\n' ? 1 : 0;
  int64_t column = 1;
  for (size_t i = line_start; i < at; ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so a multibyte character counts once.
    column += (static_cast<unsigned char>(json[i]) & 0xC0) != 0x80 ? 1 : 0;
  }
  std::string_view line_text = json.substr(line_start, line_end - line_start);
  // On a CRLF line the CR sits just before line_end; it is left out of the reported text.
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  error.line = static_cast<int32_t>(std::min(line, kMax));
  error.column = static_cast<int32_t>(std::min(column, kMax));
  error.text = utf8_to_gbk(line_text);
}

}  // namespace

ScriptJsonObject::ScriptJsonObject(std::string var_name) : var_name_(std::move(var_name)) {
  init();
}

// The engine is shared, not cloned: a copy names the same global in the same heap, so edits
// through either object show in both.
ScriptJsonObject::ScriptJsonObject(std::string var_name,
                                   std::shared_ptr<script_json_internal::ScriptEngine> engine)
    : var_name_(std::move(var_name)), engine_(std::move(engine)) {}

ScriptJsonObject::~ScriptJsonObject() = default;

std::unique_ptr<ScriptJsonObject> ScriptJsonObject::copy() const {
  return std::unique_ptr<ScriptJsonObject>(new ScriptJsonObject(var_name_, engine_));
}

bool ScriptJsonObject::init() {
  // Always starts a fresh heap; an engine shared with copies stays with them.
  engine_ = ScriptEngine::create();
  if (engine_ == nullptr) return false;
  const std::string name = gbk_to_utf8(var_name_);
  // The variable name is spliced in as script source; if it is not a valid identifier the
  // declaration throws and init returns false.
  const std::string variables = "var " + name +
                                " = {}, str_Code = String.fromCharCode(9216), "
                                "str_reg = new RegExp(str_Code, 'g')";
  // The support script runs first, as program code, so its functions are globals before any later
  // script calls them.
  return engine_->run(kSupportScript, CodeKind::kProgram, ResultKind::kNone, nullptr) &&
         engine_->run(variables, CodeKind::kProgram, ResultKind::kNone, nullptr);
}

bool ScriptJsonObject::has_engine() const {
  return engine_ != nullptr && engine_->usable();
}

// as_literal is ignored; the text is converted from GBK and decoded as JSON.
bool ScriptJsonObject::parse(std::string_view text, bool /*as_literal*/, ScriptError* error) {
  return parse_utf8(gbk_to_utf8(text), error);
}

bool ScriptJsonObject::parse_utf8(std::string_view json, ScriptError* error) {
  // A broken engine is replaced here by a fresh heap, and everything the old one held is lost.
  if (!has_engine()) init();
  if (!has_engine()) {
    if (error != nullptr) {
      *error = {};
      error->number = DUK_ERR_ERROR;
      error->source = "Error";
      error->description = "no script engine";
    }
    return false;
  }
  const std::string name = gbk_to_utf8(var_name_);
  engine_->clear_last_error();
  // Setting the variable to null first means a failed decode leaves null, which the final flag
  // check reports as false.
  if (engine_->run("var " + name + " = null", CodeKind::kProgram, ResultKind::kNone, nullptr)) {
    engine_->decode_json_into(name, json);
  }
  // last_error was cleared above, so on success error gets number 0 and empty texts.
  if (error != nullptr) {
    const script_json_internal::LastError& last = engine_->last_error();
    *error = {};
    error->number = last.number;
    error->source = utf8_to_gbk(last.name);
    error->description = utf8_to_gbk(last.message);
    error->line = last.line;
    const int64_t offset = json_error_offset(last.message);
    // Only JSON syntax messages carry an offset; the line, column and text are then taken from the
    // input itself, replacing the engine's line.
    if (offset >= 0) locate_in_json(json, offset, *error);
  }
  // A JSON text of null also decodes to null and so returns false.
  return flag(name + " != null");
}

bool ScriptJsonObject::clear() {
  return runs(gbk_to_utf8(var_name_) + " = {}");
}

std::string ScriptJsonObject::to_json() const {
  return utf8_to_gbk(
      text("JSON.stringify(" + gbk_to_utf8(var_name_) + ")" + std::string(kStandInsToJson)));
}

bool ScriptJsonObject::set_value(std::string path, std::string_view value, bool is_json) {
  const bool existed = resolve_path(path);
  const std::string p = gbk_to_utf8(path);
  // Plain text is stored as a string literal, with its backslashes converted.
  if (!is_json) return runs(p + " = " + stored_text_literal(gbk_to_utf8(value)));
  // An empty value counts as an empty object, so merging it into an existing object leaves that
  // object as it was.
  const std::string v = value.empty() ? std::string("{}") : gbk_to_utf8(value);
  if (existed && text("Object.prototype.toString.call(" + p + ")") == "[object Object]") {
    // An existing object is merged through get__extend rather than replaced, so members the new
    // value lacks survive.
    return runs(p + " = get__extend(" + p + ", " + v + ")");
  }
  // In every other case the target is replaced by the value of v evaluated as script.
  return runs(p + " = eval(" + v + ")");
}

bool ScriptJsonObject::set_expression(std::string path, std::string_view expression) {
  return runs(this->expression(std::move(path)) + " = eval(" + gbk_to_utf8(expression) + ")");
}

bool ScriptJsonObject::resolve_path(std::string& path) const {
  // A path that already starts with the variable name is kept as it is when it resolves to a
  // non-null value.
  if (path.starts_with(var_name_) && flag(gbk_to_utf8(path) + " != null")) return true;
  // Example with the variable json: "a.b" becomes json.a.b, "[0]" becomes json[0], and "jsonx",
  // which starts with json but does not resolve, becomes json.jsonx.
  if (path.empty()) {
    path = var_name_;
  } else if (path.front() == '[') {
    path = var_name_ + path;
  } else {
    path = var_name_ + "." + path;
  }
  // The path is rewritten even when this returns false, so callers can still assign through it.
  return flag(gbk_to_utf8(path) + " != null");
}

bool ScriptJsonObject::exists(std::string path) const {
  return resolve_path(path);
}

ScriptValueType ScriptJsonObject::type_of(std::string path) const {
  const std::string p = expression(std::move(path));
  ScriptResult is_null;
  if (engine_ == nullptr ||
      !engine_->run(p + " == null", CodeKind::kEval, ResultKind::kFlag, &is_null) || is_null.flag) {
    return kScriptNull;
  }
  const std::string tag = text("Object.prototype.toString.call(" + p + ")");
  if (tag.empty()) return kScriptNull;
  static constexpr std::pair<std::string_view, ScriptValueType> kTags[] = {
      {"[object String]", kScriptString}, {"[object Array]", kScriptArray},
      {"[object Object]", kScriptObject}, {"[object Number]", kScriptNumber},
      {"[object Boolean]", kScriptBool},
  };
  for (const auto& [name, type] : kTags) {
    if (tag == name) return type;
  }
  // Anything else, such as a Date or a function, is kScriptOther.
  return kScriptOther;
}

std::string ScriptJsonObject::get_text(std::string path, bool as_json) const {
  const std::string p = expression(std::move(path));
  // as_json gives JSON text, so a string comes back quoted.
  if (as_json) return utf8_to_gbk(text("JSON.stringify(" + p + ")" + std::string(kStandInsToJson)));
  // toString on null or undefined throws, and text then yields "".
  return utf8_to_gbk(text(p + ".toString()" + std::string(kStandInsToText)));
}

int32_t ScriptJsonObject::member_names(std::string path, std::vector<std::string>& names) const {
  // Anything that is not a plain object, arrays included, yields '' from get__name_All and so no
  // names.
  names = split_to_gbk(text("get__name_All(" + expression(std::move(path)) + ")"), "\r\n");
  return static_cast<int32_t>(names.size());
}

int32_t ScriptJsonObject::count(std::string path) const {
  // Any value that is not an array counts as 0.
  return clamped_count(number("get__count(" + expression(std::move(path)) + ")"));
}

std::unique_ptr<ScriptJsonObject> ScriptJsonObject::object_of(
    const std::string& value_expression) const {
  const std::string json =
      text("JSON.stringify(" + value_expression + ")" + std::string(kStandInsToJson));
  // The result always has its own engine, separate from this one; a value that cannot be
  // stringified leaves its variable null.
  auto object = std::make_unique<ScriptJsonObject>("da");
  object->parse_utf8(json, nullptr);
  return object;
}

std::unique_ptr<ScriptJsonObject> ScriptJsonObject::get_object(std::string path) const {
  return object_of(expression(std::move(path)));
}

bool ScriptJsonObject::add_element(std::string path, std::string_view value, bool is_json,
                                   bool at_front) {
  const std::string p = expression(std::move(path));
  const std::string v = is_json ? gbk_to_utf8(value) : stored_text_literal(gbk_to_utf8(value));
  // A target that is not an array, including a missing one, is first replaced by a new empty array
  // before the push or unshift.
  return runs("if (Object.prototype.toString.call(" + p + ") != '[object Array]') { " + p +
              " = new Array() } " + p + (at_front ? ".unshift(" : ".push(") + v + ")");
}

std::unique_ptr<ScriptJsonObject> ScriptJsonObject::get_element_object(int32_t index,
                                                                       std::string path) const {
  return object_of(expression(std::move(path)) + "[" + std::to_string(index) + "]");
}

std::string ScriptJsonObject::get_element_text(int32_t index, std::string path,
                                               bool as_json) const {
  const std::string element = expression(std::move(path)) + "[" + std::to_string(index) + "]";
  if (as_json) {
    return utf8_to_gbk(text("JSON.stringify(" + element + ")" + std::string(kStandInsToJson)));
  }
  return utf8_to_gbk(text(element + ".toString()" + std::string(kStandInsToText)));
}

bool ScriptJsonObject::set_element(int32_t index, std::string path, std::string_view value,
                                   bool is_json) {
  const std::string v = is_json ? gbk_to_utf8(value) : stored_text_literal(gbk_to_utf8(value));
  return runs(expression(std::move(path)) + "[" + std::to_string(index) + "] = " + v);
}

bool ScriptJsonObject::remove_element(int32_t index, std::string path) {
  // splice counts a negative index from the end, so -1 removes the last element.
  return runs(expression(std::move(path)) + ".splice(" + std::to_string(index) + ", 1)");
}

bool ScriptJsonObject::delete_member(std::string path) {
  // delete gives true even for a missing member; the variable itself was declared by program code
  // in init, so deleting it gives false.
  return flag("delete " + expression(std::move(path)));
}

bool ScriptJsonObject::set_number(std::string path, double number) {
  return runs(expression(std::move(path)) + " = " + number_literal(number));
}

double ScriptJsonObject::get_number(std::string path) const {
  const double value = number(expression(std::move(path)));
  // A failed read also gives 0, through number().
  return std::isnan(value) ? 0 : value;
}

std::string ScriptJsonObject::get_json(std::string path) const {
  return get_text(std::move(path), true);
}

int32_t ScriptJsonObject::all_values(std::string path, bool recursive,
                                     std::vector<std::string>& values) const {
  // The separator both joins and splits the values, so a value that contains it comes back as
  // several pieces.
  const std::string separator = gbk_to_utf8(kAllValuesSeparator);
  const std::string p = expression(std::move(path));
  // str_all is a global that get__nodeValue appends to, so it is reset before every walk.
  runs("var str_all = new Array()");
  // A walk that is not recursive collects only the direct text, number and boolean members and
  // skips nested containers.
  runs("get__nodeValue(" + p + (recursive ? ", true)" : ", false)"));
  // A single empty-string value joins to an empty text and so yields no values.
  values = split_to_gbk(text("str_all.join('" + separator + "')" + std::string(kStandInsToText)),
                        separator);
  return static_cast<int32_t>(values.size());
}

std::string ScriptJsonObject::expression(std::string path) const {
  // The result of resolve_path is ignored; only the rewritten path is used.
  resolve_path(path);
  return gbk_to_utf8(path);
}

bool ScriptJsonObject::runs(const std::string& script) const {
  // All four helpers run their script as eval code and map any failure to false, an empty string
  // or 0.
  return engine_ != nullptr && engine_->run(script, CodeKind::kEval, ResultKind::kNone, nullptr);
}

bool ScriptJsonObject::flag(const std::string& script) const {
  ScriptResult result;
  // Both a thrown error and a falsy result give false.
  return engine_ != nullptr && engine_->run(script, CodeKind::kEval, ResultKind::kFlag, &result) &&
         result.flag;
}

std::string ScriptJsonObject::text(const std::string& script) const {
  ScriptResult result;
  if (engine_ == nullptr || !engine_->run(script, CodeKind::kEval, ResultKind::kText, &result)) {
    return {};
  }
  return std::move(result.text);
}

double ScriptJsonObject::number(const std::string& script) const {
  ScriptResult result;
  if (engine_ == nullptr || !engine_->run(script, CodeKind::kEval, ResultKind::kNumber, &result)) {
    return 0;
  }
  return result.number;
}

}  // namespace livekeep
