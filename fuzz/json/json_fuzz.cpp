// Fuzz target: arbitrary bytes through every parse mode, path reads, the
// serializer, copies and merges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_document.h"

namespace {

using livekeep::JsonDocument;

// Paths for exercise: the root, keys, indexes, nested reads, and malformed forms such as an empty
// index, a backslash before a dot, doubled dots and a non-numeric index.
constexpr std::string_view kPaths[] = {
    "",
    "a",
    "[0]",
    "[1].a",
    "data[0].user_live[0].room_id",
    "data.room.owner.nickname",
    "a.b[2]",
    "[]",
    "a\\.b",
    ".[0]..[0]",
    "k[x]",
    "a]b[",
};

// Aborting makes the fuzzer record the input as a crash whenever a stated property fails.
void check(bool condition) {
  if (!condition) std::abort();
}

// Results are discarded; only a crash or abort inside the readers or the serializer counts.
void exercise(const JsonDocument& doc) {
  for (std::string_view path : kPaths) {
    (void)doc.get_text(path);
    (void)doc.count(path);
    (void)doc.kind_of(path);
    (void)doc.get_int64(path);
    (void)doc.get_double(path);
    (void)doc.is_truthy(path);
    (void)doc.number_text_of(path);
    (void)doc.key_of(path);
    (void)doc.parent_of(path);
  }
  (void)doc.to_text("", false, true);
  (void)doc.to_text("", true, true);
  (void)doc.to_text_utf8("", true, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Each of modes 0 to 3 parses the same bytes into a fresh document.
  for (int32_t mode = 0; mode < 4; ++mode) {
    JsonDocument doc;
    int32_t code = 0;
    int32_t position = 0;
    const bool ok = doc.parse_utf8(bytes, mode, &code, &position);
    check(ok == (code == 0));
    // The only codes allowed are 0 and -2 through -7.
    check(code <= 0 && code >= -7 && code != -1);
    // A failed parse leaves a null root (an empty text changes nothing).
    if (code != 0 && code != -2) check(doc.kind_of("") == livekeep::kJsonNull);
    exercise(doc);

    // Nests doc in a new document, merges at most 256 input bytes at x, appends doc again, then
    // swaps x with doc.
    JsonDocument copy;
    copy.create();
    check(copy.set_copy("x", doc));
    copy.merge_text("x", bytes.substr(0, 256), mode, mode & 1);
    copy.append_copy("list", doc);
    copy.swap_with("x", doc);
    exercise(copy);
  }
  // The bytes are also parsed once with the one-argument parse overload.
  JsonDocument gbk;
  gbk.parse(bytes);
  exercise(gbk);
  return 0;
}
