/*
 * Tests decode_on_metadata, which turns an AMF0 script body into a flat list of the top-level
 * members it keeps, and the big-endian double helpers. Amf0 from the test writer builds the bytes,
 * and on_metadata_array supplies the shared prefix of the name and an ECMA array head. Each kept
 * number carries its absolute offset, counted from the second argument, so it can later be
 * rewritten in place. Every malformed input yields no metadata rather than a partial list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "flv/flv_reader.h"
#include "flv/flv_test_writer.h"

namespace livekeep::flv {
namespace {

using testing::Amf0;

// The declared count of 1 does not limit the decode: tests append any number of members after it,
// up to 5000.
Amf0 on_metadata_array() {
  Amf0 amf;
  amf.string("onMetaData").ecma_array(1);
  return amf;
}

// Wraps the number 1 in `depth` nested objects under the key "deep", each keyed "a". It then
// closes every object and finally the outer array.
std::string nested_objects(int depth) {
  Amf0 amf = on_metadata_array();
  amf.key("deep");
  for (int i = 0; i < depth; ++i) amf.object().key("a");
  amf.number(1);
  for (int i = 0; i < depth; ++i) amf.end();
  return amf.end().bytes();
}

// number() answers with the first of two "duration" keys, yet all four members are listed. The
// offset is 1000 + 13 + 5 + 10 + 1 = 1029, where the 8 bytes of 12.5 begin. data.data() + 29 is
// the same spot counted from the body's start.
TEST(DecodeOnMetaData, ReadsTopLevelValuesAndTheirOffsets) {
  const std::string data = on_metadata_array()
                               .key("duration")
                               .number(12.5)
                               .key("hasVideo")
                               .boolean(true)
                               .key("title")
                               .string("t")
                               .key("duration")
                               .number(99)
                               .end()
                               .bytes();
  const std::optional<MetaData> meta = decode_on_metadata(data, 1000);
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->members.size(), 4u);
  // "onMetaData" (13), the array's type and count (5), the key (10), the type (1).
  EXPECT_EQ(meta->members[0], (MetaMember{"duration", 12.5, 1000 + 13 + 5 + 10 + 1}));
  EXPECT_EQ(meta->number("duration"), 12.5);  // the first of two
  EXPECT_EQ(meta->number_offset("duration"), 1029u);
  EXPECT_EQ(meta->boolean("hasVideo"), true);
  EXPECT_EQ(meta->string("title"), "t");
  // number_offset answers only for numbers, so a string member gives nullopt.
  EXPECT_EQ(meta->number_offset("title"), std::nullopt);
  EXPECT_EQ(meta->number("missing"), std::nullopt);
  EXPECT_EQ(decode_amf0_double(data.data() + 29), 12.5);
}

// Every case must give nullopt: truncation inside each field, unknown or unsupported type markers,
// a stray object end, and a nested object left open. It also covers inputs built to run long: a
// strict array claiming 0xFFFFFFFF elements with only 100 bytes behind it, 200000 null values past
// the value bound, and 40 levels of nesting.
TEST(DecodeOnMetaData, AnythingMalformedIsNoMetadata) {
  std::string huge_strict_array = on_metadata_array().key("k").strict_array(0xFFFFFFFF).bytes();
  for (int i = 0; i < 100; ++i) huge_strict_array += '\x05';
  std::string endless_nulls = on_metadata_array().key("k").strict_array(0xFFFFFFFF).bytes();
  endless_nulls.append(200'000, '\x05');

  struct Case {
    std::string name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"another script", Amf0().string("onTextData").object().end().bytes()},
      {"name not a string", Amf0().number(1).bytes()},
      {"name cut", std::string("\x02\x00\x0AonMeta", 9)},
      {"no value", Amf0().string("onMetaData").bytes()},
      {"value neither array nor object", Amf0().string("onMetaData").string("x").bytes()},
      {"array count cut", Amf0().string("onMetaData").raw(std::string("\x08\x00\x00", 3)).bytes()},
      {"number cut",
       on_metadata_array().key("duration").raw(std::string("\x00\x40\x29", 3)).bytes()},
      {"key longer than the data", on_metadata_array()
                                       .raw(std::string("\x00\x30"
                                                        "abc",
                                                        5))
                                       .bytes()},
      {"string longer than the data", on_metadata_array()
                                          .key("s")
                                          .raw(std::string("\x02\x00\x30"
                                                           "abc",
                                                           6))
                                          .bytes()},
      {"long string longer than the data", on_metadata_array()
                                               .key("s")
                                               .raw(std::string("\x0C\xFF\xFF\xFF\xFF"
                                                                "abc",
                                                                8))
                                               .bytes()},
      {"key without a value", on_metadata_array().key("k").bytes()},
      {"unknown type", on_metadata_array().key("k").raw("\x04").end().bytes()},
      {"stray object end", on_metadata_array().key("k").raw("\x09").end().bytes()},
      {"amf3 switch", on_metadata_array().key("k").raw("\x11\x01").end().bytes()},
      {"nested object without its end",
       on_metadata_array().key("o").object().key("a").number(1).bytes()},
      {"strict array longer than the data", huge_strict_array},
      {"more values than the bound", endless_nulls},
      {"nested too deep", nested_objects(40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_on_metadata(c.data, 0), std::nullopt);
  }
}

// Values it does not keep must still be stepped over exactly. These are a 10-deep object tree, a
// 70000-byte long string, and the values under "typed", "ref", "xml" and "undefined". The number
// under "last" is then found and is the only member.
TEST(DecodeOnMetaData, PassesOverWhatItDoesNotKeep) {
  const std::string big(70'000, 'b');
  Amf0 amf = on_metadata_array();
  // The nested value alone, without the name before it or the array's end.
  const std::string nested = nested_objects(10);
  // Before the nested value come 13 bytes of "onMetaData", 5 of the array head and 6 for the key
  // "deep" (2 length bytes plus 4 letters). The 3 bytes cut from the end are the outer array's end
  // marker.
  const std::size_t value_at = 13 + 5 + 6;
  amf.key("deep").raw(nested.substr(value_at, nested.size() - value_at - 3));
  amf.key("big").long_string(big);
  amf.key("typed").raw(
      std::string("\x10\x00\x01"
                  "C"
                  "\x00\x01"
                  "x"
                  "\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                  "\x00\x00\x09",
                  19));
  amf.key("ref").raw(std::string("\x07\x00\x01", 3));
  amf.key("xml").raw(std::string("\x0F\x00\x00\x00\x02<>", 7));
  amf.key("undefined").raw("\x06");
  amf.key("last").number(7);
  const std::optional<MetaData> meta = decode_on_metadata(amf.end().bytes(), 0);
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->members.size(), 1u);
  EXPECT_EQ(meta->number("last"), 7.0);
}

// Only the first 1024 members are kept and the decode still succeeds: k1023 is present and k1024
// is absent.
TEST(DecodeOnMetaData, KeepsABoundedNumberOfMembers) {
  Amf0 amf = on_metadata_array();
  for (int i = 0; i < 5000; ++i) amf.key("k" + std::to_string(i)).number(i);
  const std::optional<MetaData> meta = decode_on_metadata(amf.end().bytes(), 0);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->members.size(), 1024u);
  EXPECT_EQ(meta->number("k1023"), 1023.0);
  EXPECT_EQ(meta->number("k1024"), std::nullopt);
}

// encode_amf0_double writes the IEEE-754 bits most significant byte first, so 1.0 starts 3F F0.
// signbit is checked because -0.0 == 0.0 would hide a lost sign. NaN is tested with isnan, since
// NaN never equals itself.
TEST(Amf0Double, EncodesBigEndianAndDecodesBack) {
  EXPECT_EQ(encode_amf0_double(1.0), (std::array<char, 8>{'\x3F', '\xF0', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_amf0_double(-2.0), (std::array<char, 8>{'\xC0', 0, 0, 0, 0, 0, 0, 0}));
  const std::vector<double> values = {0.0,
                                      -0.0,
                                      1.5,
                                      3600.125,
                                      7e9,
                                      1e-300,
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::infinity()};
  for (const double value : values) {
    SCOPED_TRACE(value);
    const std::array<char, 8> bytes = encode_amf0_double(value);
    EXPECT_EQ(decode_amf0_double(bytes.data()), value);
    EXPECT_EQ(std::signbit(decode_amf0_double(bytes.data())), std::signbit(value));
  }
  const std::array<char, 8> nan = encode_amf0_double(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(decode_amf0_double(nan.data())));
}

}  // namespace
}  // namespace livekeep::flv
