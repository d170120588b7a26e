// The standard message format: a type byte, then the value in host byte
// order (little-endian on every Windows target). Sizes take one byte below
// 254, else 254 and a uint16, or 255 and a uint32. Doubles and typed lists of
// wider elements start on a multiple of their element size, counted from the
// start of the message.
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "include/flutter/encodable_value.h"
#include "include/flutter/standard_codec_serializer.h"
#include "include/flutter/standard_method_codec.h"

namespace flutter {
namespace {

// These numbers are the wire format, running from kNull at 0 to kFloat32List at 14, so an entry
// added in the middle would shift those after it. They differ from the variant indexes that
// Writer::Value switches on: a string is index 5 but type 7.
enum class EncodedType : uint8_t {
  kNull = 0,
  kTrue,
  kFalse,
  kInt32,
  kInt64,
  kLargeInt,  // read as a string; never written
  kFloat64,
  kString,
  kUInt8List,
  kInt32List,
  kInt64List,
  kFloat64List,
  kList,
  kMap,
  kFloat32List,
};

// Appends to a vector it does not own. Align counts from the vector's start, so the vector must be
// empty when a message begins and hold nothing but that message.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  void Byte(uint8_t byte) { bytes_.push_back(byte); }
  void Bytes(const void* data, size_t size) {
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }
  template <typename T>
  void Scalar(T value) {
    Bytes(&value, sizeof value);
  }
  void Align(size_t alignment) {
    while (bytes_.size() % alignment != 0) bytes_.push_back(0);
  }
  // 253 fits in one byte, but 254 and 255 do not, as those bytes mark the wider forms. 300 is
  // 0x012C and goes out as 254, 0x2C, 0x01.
  void Size(size_t size) {
    if (size < 254) {
      Byte(static_cast<uint8_t>(size));
    } else if (size <= 0xffff) {
      Byte(254);
      Scalar(static_cast<uint16_t>(size));
    } else {
      Byte(255);
      Scalar(static_cast<uint32_t>(size));
    }
  }
  template <typename T>
  void List(EncodedType type, const std::vector<T>& list) {
    Byte(static_cast<uint8_t>(type));
    Size(list.size());
    // The padding follows the size and is written for an empty list too, because Reader::List
    // skips it whatever the count.
    if (sizeof(T) > 1) Align(sizeof(T));
    Bytes(list.data(), list.size() * sizeof(T));
  }

  void Value(const EncodableValue& value) {
    switch (value.index()) {
      case 0:
        Byte(static_cast<uint8_t>(EncodedType::kNull));
        break;
      case 1:
        Byte(static_cast<uint8_t>(std::get<bool>(value) ? EncodedType::kTrue : EncodedType::kFalse));
        break;
      case 2:
        Byte(static_cast<uint8_t>(EncodedType::kInt32));
        Scalar(std::get<int32_t>(value));
        break;
      case 3:
        Byte(static_cast<uint8_t>(EncodedType::kInt64));
        Scalar(std::get<int64_t>(value));
        break;
      case 4:
        Byte(static_cast<uint8_t>(EncodedType::kFloat64));
        // After the method name "ab" (type, size and two letters, 4 bytes) and this type byte, 5
        // bytes are written. Three zeros follow, and the double fills bytes 8 to 15.
        Align(8);
        Scalar(std::get<double>(value));
        break;
      case 5: {
        const auto& text = std::get<std::string>(value);
        Byte(static_cast<uint8_t>(EncodedType::kString));
        Size(text.size());
        Bytes(text.data(), text.size());
        break;
      }
      case 6:
        List(EncodedType::kUInt8List, std::get<std::vector<uint8_t>>(value));
        break;
      case 7:
        List(EncodedType::kInt32List, std::get<std::vector<int32_t>>(value));
        break;
      case 8:
        List(EncodedType::kInt64List, std::get<std::vector<int64_t>>(value));
        break;
      case 9:
        List(EncodedType::kFloat64List, std::get<std::vector<double>>(value));
        break;
      case 10: {
        const auto& list = std::get<EncodableList>(value);
        Byte(static_cast<uint8_t>(EncodedType::kList));
        Size(list.size());
        for (const EncodableValue& element : list) Value(element);
        break;
      }
      case 11: {
        const auto& map = std::get<EncodableMap>(value);
        Byte(static_cast<uint8_t>(EncodedType::kMap));
        // Counts pairs, not values: each key is followed directly by its element.
        Size(map.size());
        for (const auto& [key, element] : map) {
          Value(key);
          Value(element);
        }
        break;
      }
      case 12:
        std::cerr << "Unhandled custom type in StandardCodecSerializer::WriteValue. "
                  << "Custom types require codec extensions." << std::endl;
        break;
      case 13:
        List(EncodedType::kFloat32List, std::get<std::vector<float>>(value));
        break;
    }
  }

 private:
  std::vector<uint8_t>& bytes_;
};

// Reads from a message it does not own; a read past the end sets failed()
// and yields zeros, so that a damaged reply is refused as a whole.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  bool failed() const { return failed_; }
  bool at_end() const { return position_ == size_; }

  bool Read(void* out, size_t count) {
    // position_ never passes size_, so the subtraction cannot wrap, while adding a large count to
    // position_ could. Once a read has failed, all later ones fail too, and the position stays
    // where it was.
    if (failed_ || count > size_ - position_) {
      failed_ = true;
      std::memset(out, 0, count);
      return false;
    }
    std::memcpy(out, bytes_ + position_, count);
    position_ += count;
    return true;
  }
  template <typename T>
  T Scalar() {
    T value{};
    Read(&value, sizeof value);
    return value;
  }
  // At position 5 with alignment 8 the remainder is 5, so 3 bytes are skipped. The widest element
  // here has 8 bytes, which keeps the padding at 7 or less and within the buffer. The padding's
  // contents are not checked.
  void Align(size_t alignment) {
    const size_t remainder = position_ % alignment;
    if (remainder != 0) {
      uint8_t padding[8];
      Read(padding, alignment - remainder);
    }
  }
  // Gives 0 after a failed read, just like a true size of zero, so callers have to look at failed_
  // to tell the two apart.
  size_t Size() {
    const uint8_t first = Scalar<uint8_t>();
    if (first < 254) return first;
    if (first == 254) return Scalar<uint16_t>();
    return Scalar<uint32_t>();
  }
  template <typename T>
  std::vector<T> List() {
    const size_t count = Size();
    if (sizeof(T) > 1) Align(sizeof(T));
    // Checked before the vector is allocated, so a damaged count cannot ask for a huge block.
    // Dividing avoids the overflow that count * sizeof(T) could have: with 20 bytes left and
    // 8-byte elements, 20 / 8 allows 2, and a count of 3 is refused.
    if (failed_ || count > (size_ - position_) / sizeof(T)) {
      failed_ = true;
      return {};
    }
    std::vector<T> list(count);
    Read(list.data(), count * sizeof(T));
    return list;
  }
  std::string Text() {
    const size_t count = Size();
    if (failed_ || count > size_ - position_) {
      failed_ = true;
      return {};
    }
    std::string text(reinterpret_cast<const char*>(bytes_ + position_), count);
    position_ += count;
    return text;
  }

  EncodableValue Value() {
    // A failed read gives 0, which is kNull, so a message cut short here yields a null value. Only
    // failed() shows that it was not a real one.
    const auto type = static_cast<EncodedType>(Scalar<uint8_t>());
    switch (type) {
      case EncodedType::kNull:
        return EncodableValue();
      case EncodedType::kTrue:
        return EncodableValue(true);
      case EncodedType::kFalse:
        return EncodableValue(false);
      case EncodedType::kInt32:
        return EncodableValue(Scalar<int32_t>());
      case EncodedType::kInt64:
        return EncodableValue(Scalar<int64_t>());
      case EncodedType::kFloat64:
        Align(8);
        return EncodableValue(Scalar<double>());
      case EncodedType::kLargeInt:
      case EncodedType::kString:
        return EncodableValue(Text());
      case EncodedType::kUInt8List:
        return EncodableValue(List<uint8_t>());
      case EncodedType::kInt32List:
        return EncodableValue(List<int32_t>());
      case EncodedType::kInt64List:
        return EncodableValue(List<int64_t>());
      case EncodedType::kFloat64List:
        return EncodableValue(List<double>());
      case EncodedType::kFloat32List:
        return EncodableValue(List<float>());
      case EncodedType::kList: {
        const size_t count = Size();
        EncodableList list;
        // Nothing is reserved for the claimed count. Each element takes at least its type byte, so
        // a count that is too large soon runs into the end of the message, and failed_ stops the
        // loop.
        for (size_t i = 0; i < count && !failed_; ++i) list.push_back(Value());
        return EncodableValue(std::move(list));
      }
      case EncodedType::kMap: {
        const size_t count = Size();
        EncodableMap map;
        for (size_t i = 0; i < count && !failed_; ++i) {
          // Read in two statements to fix the order: as arguments of one call, the key and the
          // element could be evaluated either way round.
          EncodableValue key = Value();
          EncodableValue element = Value();
          map.emplace(std::move(key), std::move(element));
        }
        return EncodableValue(std::move(map));
      }
    }
    // Reached by type bytes above 14. The value's length is unknown, so nothing after it can be
    // read either, and the whole message fails.
    std::cerr << "Unknown type in StandardCodecSerializer::ReadValueOfType: " << static_cast<int>(type) << std::endl;
    failed_ = true;
    return EncodableValue();
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t position_ = 0;
  bool failed_ = false;
};

}  // namespace

// The casts select std::variant's own comparison; without them this operator would call itself for
// ever. Values are ordered by alternative first, so an int32 5 comes before an int64 1.
bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
  return static_cast<const EncodableValue::super&>(lhs) < static_cast<const EncodableValue::super&>(rhs);
}

StandardCodecSerializer::StandardCodecSerializer() = default;

StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  static StandardCodecSerializer sInstance;
  return sInstance;
}

const StandardMethodCodec& StandardMethodCodec::GetInstance(const StandardCodecSerializer* serializer) {
  if (serializer == nullptr) serializer = &StandardCodecSerializer::GetInstance();
  // Never deleted, so references handed out stay valid until the process ends, even for code that
  // runs during static destruction.
  static auto* sInstances = new std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMethodCodec>>;
  auto it = sInstances->find(serializer);
  if (it == sInstances->end()) {
    auto emplace_result = sInstances->emplace(
        serializer, std::unique_ptr<StandardMethodCodec>(new StandardMethodCodec(serializer)));
    it = emplace_result.first;
  }
  return *(it->second);
}

StandardMethodCodec::StandardMethodCodec(const StandardCodecSerializer* serializer) : serializer_(serializer) {}

StandardMethodCodec::~StandardMethodCodec() = default;

// The message is two values in a row, the method name and the arguments, with no count or envelope
// around them. A call to "show" without arguments is 7 bytes: 7, 4, the four letters, and 0 for
// null.
std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  auto encoded = std::make_unique<std::vector<uint8_t>>();
  Writer writer(*encoded);
  writer.Value(EncodableValue(method_call.method_name()));
  if (method_call.arguments() != nullptr) {
    writer.Value(*method_call.arguments());
  } else {
    writer.Value(EncodableValue());
  }
  return encoded;
}

// Reads a flag byte, then one value for success (0) or three for an error (1). Everything is
// decoded before `result` is touched, so a damaged reply never reports half an outcome. The bytes
// 0, 1 become Success(true); 1, 7, 1, 'E', 0, 0 become Error("E", "") without details.
bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                                                   MethodResult<EncodableValue>* result) const {
  Reader reader(response, response_size);
  const uint8_t flag = reader.Scalar<uint8_t>();
  if (reader.failed()) return false;
  if (flag == 0) {
    EncodableValue value = reader.Value();
    if (reader.failed()) return false;
    if (value.IsNull()) {
      result->Success();
    } else {
      result->Success(value);
    }
    return true;
  }
  if (flag == 1) {
    EncodableValue code = reader.Value();
    EncodableValue message = reader.Value();
    EncodableValue details = reader.Value();
    const auto* code_text = std::get_if<std::string>(&code);
    // The code has to be a string, whereas a message of another type, such as null, is merely
    // replaced by an empty string below.
    if (reader.failed() || code_text == nullptr) return false;
    const auto* message_text = std::get_if<std::string>(&message);
    const std::string message_string = message_text != nullptr ? *message_text : std::string();
    if (details.IsNull()) {
      result->Error(*code_text, message_string);
    } else {
      result->Error(*code_text, message_string, details);
    }
    return true;
  }
  return false;
}

}  // namespace flutter
