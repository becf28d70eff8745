// The onMetaData script: an AMF0 string, then an ECMA array or an object of
// named values. Decoding is bounded in depth, values and string lengths, and
// anything malformed just means "no metadata": script data never damages the
// stream.
#include <bit>
#include <cstdint>
#include <cstring>

#include "flv/flv_reader.h"

namespace livekeep::flv {
namespace {

// Nesting past this depth fails the decode, keeping recursion through skip_value bounded.
constexpr int kMaxDepth = 32;
// The total number of values one script may contain, across all levels, counted by
// Amf0Cursor::spend_value.
constexpr int kMaxValues = 1 << 16;
// Members beyond this many are still parsed and checked, but not stored in MetaData.
constexpr std::size_t kMaxMembers = 1024;
// Longer string values are read past but not kept.
constexpr std::size_t kMaxStringSize = 64 * 1024;
constexpr std::string_view kOnMetaData = "onMetaData";

enum Amf0Type : std::uint8_t {
  kNumber = 0,
  kBoolean = 1,
  kString = 2,
  kObject = 3,
  kNull = 5,
  kUndefined = 6,
  kReference = 7,
  kEcmaArray = 8,
  kStrictArray = 10,
  kDate = 11,
  kLongString = 12,
  kUnsupported = 13,
  kXmlDocument = 15,
  kTypedObject = 16,
};
// Kept outside the enum because it appears only inside the three-byte end marker; skip_value
// refuses it as a value type.
constexpr std::uint8_t kObjectEnd = 9;

// A read position over the script bytes; every read checks the bytes left first and leaves the
// position unchanged on failure, so a short buffer gives a false return, never an overrun.
class Amf0Cursor {
 public:
  explicit Amf0Cursor(std::string_view data) : data_(data) {}

  std::size_t position() const { return position_; }
  bool at_end() const { return position_ == data_.size(); }

  bool read_u8(std::uint8_t& value) {
    if (left() < 1) return false;
    value = static_cast<std::uint8_t>(data_[position_++]);
    return true;
  }
  bool read_u16(std::uint32_t& value) { return read_big_endian(2, value); }
  bool read_u32(std::uint32_t& value) { return read_big_endian(4, value); }
  bool read_bytes(std::size_t size, std::string_view& bytes) {
    if (left() < size) return false;
    bytes = data_.substr(position_, size);
    position_ += size;
    return true;
  }
  bool skip(std::size_t size) {
    std::string_view ignored;
    return read_bytes(size, ignored);
  }
  // An object's or array's members end with an empty name and this marker.
  bool at_object_end() const {
    return left() >= 3 && data_[position_] == '\0' && data_[position_ + 1] == '\0' &&
           static_cast<std::uint8_t>(data_[position_ + 2]) == kObjectEnd;
  }
  // Every value costs one from a fixed budget, so no input makes the
  // decoder run long.
  bool spend_value() { return values_left_-- > 0; }

 private:
  std::size_t left() const { return data_.size() - position_; }
  bool read_big_endian(int size, std::uint32_t& value) {
    if (left() < static_cast<std::size_t>(size)) return false;
    value = 0;
    for (int i = 0; i < size; ++i)
      value = value << 8 | static_cast<std::uint8_t>(data_[position_++]);
    return true;
  }

  std::string_view data_;
  std::size_t position_ = 0;
  int values_left_ = kMaxValues;
};

bool skip_value(Amf0Cursor& cursor, std::uint8_t type, int depth);

bool skip_members(Amf0Cursor& cursor, int depth) {
  while (!cursor.at_object_end()) {
    std::uint32_t name_size = 0;
    std::uint8_t type = 0;
    if (!cursor.read_u16(name_size) || !cursor.skip(name_size) || !cursor.read_u8(type)) {
      return false;
    }
    if (!skip_value(cursor, type, depth)) return false;
  }
  // Consumes the marker bytes that at_object_end only looked at.
  return cursor.skip(3);
}

bool skip_strict_array(Amf0Cursor& cursor, int depth) {
  std::uint32_t count = 0;
  if (!cursor.read_u32(count)) return false;
  // The count is taken as given, but each element costs a type byte and a value, so a huge count
  // fails once the data or the budget runs out.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t type = 0;
    if (!cursor.read_u8(type) || !skip_value(cursor, type, depth)) return false;
  }
  return true;
}

bool skip_sized(Amf0Cursor& cursor, bool long_size) {
  std::uint32_t size = 0;
  const bool sized = long_size ? cursor.read_u32(size) : cursor.read_u16(size);
  return sized && cursor.skip(size);
}

bool skip_value(Amf0Cursor& cursor, std::uint8_t type, int depth) {
  // Depth and budget are checked before the type, so even null and undefined spend from the
  // budget.
  if (depth > kMaxDepth || !cursor.spend_value()) return false;
  switch (type) {
    case kNumber:
      return cursor.skip(8);
    case kBoolean:
      return cursor.skip(1);
    case kString:
      return skip_sized(cursor, false);
    case kLongString:
    case kXmlDocument:
      return skip_sized(cursor, true);
    case kObject:
      return skip_members(cursor, depth + 1);
    case kEcmaArray:
      // An ECMA array's four-byte count is skipped; its members run to the end marker like an
      // object's.
      return cursor.skip(4) && skip_members(cursor, depth + 1);
    case kTypedObject:
      // A typed object is a class-name string followed by ordinary members.
      return skip_sized(cursor, false) && skip_members(cursor, depth + 1);
    case kStrictArray:
      return skip_strict_array(cursor, depth + 1);
    case kDate:
      return cursor.skip(10);
    case kReference:
      // A reference is a two-byte index to an earlier object; it is skipped, never followed.
      return cursor.skip(2);
    case kNull:
    case kUndefined:
    case kUnsupported:
      return true;
    default:  // movie clips, a stray object end, AMF3 switches
      return false;
  }
}

// One top-level member's value: kept when it is a number, a boolean or a
// string of bounded length, passed over otherwise.
bool read_member_value(Amf0Cursor& cursor, std::string_view key, std::uint64_t data_offset,
                       MetaData& meta) {
  std::uint8_t type = 0;
  if (!cursor.read_u8(type)) return false;
  // Taken before the value is read; when the list is full the value is still consumed, so the
  // cursor stays aligned on the next member.
  const bool room = meta.members.size() < kMaxMembers;
  const std::size_t value_start = cursor.position();
  if (type == kNumber || type == kBoolean) {
    if (!cursor.spend_value()) return false;
    std::string_view bytes;
    if (!cursor.read_bytes(type == kNumber ? 8 : 1, bytes)) return false;
    if (!room) return true;
    if (type == kNumber) {
      // value_offset is data_offset plus the position of the eight number bytes within data, e.g.
      // data_offset 1000 and bytes at 30 give 1030; booleans and strings record 0.
      meta.members.push_back(
          {std::string(key), decode_amf0_double(bytes.data()), data_offset + value_start});
    } else {
      meta.members.push_back({std::string(key), bytes[0] != '\0', 0});
    }
    return true;
  }
  if (type == kString || type == kLongString) {
    if (!cursor.spend_value()) return false;
    std::uint32_t size = 0;
    std::string_view text;
    const bool sized = type == kString ? cursor.read_u16(size) : cursor.read_u32(size);
    if (!sized || !cursor.read_bytes(size, text)) return false;
    // An overlong string is read past in full but stored nowhere, leaving no member under that
    // key.
    if (room && text.size() <= kMaxStringSize) {
      meta.members.push_back({std::string(key), std::string(text), 0});
    }
    return true;
  }
  // Nested objects and arrays start at depth 1 and are skipped whole; none of their members reach
  // MetaData.
  return skip_value(cursor, type, 1);
}

// The members of the top-level array or object. Some writers leave out the
// end marker when the data ends with the last member; that is taken as the end.
bool read_top_members(Amf0Cursor& cursor, std::uint64_t data_offset, MetaData& meta) {
  while (!cursor.at_end() && !cursor.at_object_end()) {
    std::uint32_t key_size = 0;
    std::string_view key;
    if (!cursor.read_u16(key_size) || !cursor.read_bytes(key_size, key)) return false;
    if (!read_member_value(cursor, key, data_offset, meta)) return false;
  }
  return true;
}

}  // namespace

// Returns a value only when the script starts with the AMF0 string "onMetaData", then an ECMA
// array or object, and every member up to the end parses; any failure discards all members
// gathered so far.
std::optional<MetaData> decode_on_metadata(std::string_view data, std::uint64_t data_offset) {
  Amf0Cursor cursor(data);
  std::uint8_t type = 0;
  std::uint32_t name_size = 0;
  std::string_view name;
  if (!cursor.read_u8(type) || type != kString || !cursor.read_u16(name_size) ||
      !cursor.read_bytes(name_size, name) || name != kOnMetaData) {
    return std::nullopt;
  }
  if (!cursor.read_u8(type)) return std::nullopt;
  if (type == kEcmaArray) {
    // The count is advisory: members run to the end marker.
    if (!cursor.skip(4)) return std::nullopt;
  } else if (type != kObject) {
    return std::nullopt;
  }
  MetaData meta;
  if (!read_top_members(cursor, data_offset, meta)) return std::nullopt;
  return meta;
}

// Writes the IEEE-754 bits of value most significant byte first; decode_amf0_double reverses this
// exactly.
std::array<char, 8> encode_amf0_double(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::array<char, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(bits >> (56 - 8 * i));
  return bytes;
}

double decode_amf0_double(const char* bytes) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | static_cast<std::uint8_t>(bytes[i]);
  return std::bit_cast<double>(bits);
}

// A linear search returning the first member with that key, so among duplicate keys the earliest
// wins.
const MetaMember* MetaData::find(std::string_view key) const {
  for (const MetaMember& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

std::optional<double> MetaData::number(std::string_view key) const {
  const MetaMember* member = find(key);
  // A member of another type gives nullopt, the same as an absent key.
  if (member == nullptr || !std::holds_alternative<double>(member->value)) return std::nullopt;
  return std::get<double>(member->value);
}

// Only number members answer; a boolean or string under the key gives nullopt.
std::optional<std::uint64_t> MetaData::number_offset(std::string_view key) const {
  const MetaMember* member = find(key);
  if (member == nullptr || !std::holds_alternative<double>(member->value)) return std::nullopt;
  return member->value_offset;
}

std::optional<bool> MetaData::boolean(std::string_view key) const {
  const MetaMember* member = find(key);
  if (member == nullptr || !std::holds_alternative<bool>(member->value)) return std::nullopt;
  return std::get<bool>(member->value);
}

std::optional<std::string> MetaData::string(std::string_view key) const {
  const MetaMember* member = find(key);
  if (member == nullptr || !std::holds_alternative<std::string>(member->value)) {
    return std::nullopt;
  }
  return std::get<std::string>(member->value);
}

}  // namespace livekeep::flv
