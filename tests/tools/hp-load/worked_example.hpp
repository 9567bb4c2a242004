/*
 * Builds the fixed frames that the hp-load tests send and compare with, joined by bytesOf from
 * fragments that keep each length apart from the text it counts. The last four bytes of the
 * 16-byte prefix give the size of the rest, 0x3D or 61 for the request. WithSeq changes only the
 * sequence number, so one pair of examples serves many calls.
 */
#pragma once
// The SayHello call of user 1001 named "abc", sequence number 7, and its
// reply, as they travel on the wire.
#include <cstdint>
#include <string>
#include <vector>

namespace hp::testing {

// Fragments with zero bytes must be passed with an explicit length, as a plain literal would end
// at its first zero.
inline std::vector<uint8_t> bytesOf(std::initializer_list<std::string> parts) {
  std::vector<uint8_t> out;
  for (const std::string& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> SayHelloRequest() {
  return bytesOf({
      std::string("\x08\x00\x00\x30", 4),
      std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8),
      std::string("\x00\x00\x00\x3D", 4),
      std::string("\x00\x00\x00\x11", 4),
      "highly_profitable",
      std::string("\x00\x00\x00\x08", 4),
      "SayHello",
      std::string("\x00\x00\x00\x00", 4),
      std::string("\x00\x00\x00\x14", 4),
      std::string("\x82\xA4Name\xA3"
                  "abc\xA6UserId\xCD\x03\xE9",
                  20),
  });
}

inline std::vector<uint8_t> SayHelloReply() {
  return bytesOf({
      std::string("\x08\x00\x80\x30", 4),
      std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8),
      std::string("\x00\x00\x00\x78", 4),
      std::string("\x00\x00\x00\x11", 4),
      "highly_profitable",
      std::string("\x00\x00\x00\x08", 4),
      "SayHello",
      std::string("\x00\x00\x00\x00", 4),
      std::string("\x00\x00\x00\x4F", 4),
      std::string("\x84\xA7Success\xC2\xA4"
                  "Data\xD9\x20",
                  17),
      "Hello from highly_profitable:abc",
      std::string("\xA5Items\xC0\xA4List\x82\xA8Schedule\x00\xA5Tasks\xC0", 30),
  });
}

// `frame` with sequence number `seq`.
inline std::vector<uint8_t> WithSeq(std::vector<uint8_t> frame, uint64_t seq) {
  // Writes bytes 11 down to 4, lowest byte first, so 300 ends as 01 2C.
  for (size_t i = 12; i-- > 4; seq >>= 8) frame[i] = static_cast<uint8_t>(seq);
  return frame;
}

}  // namespace hp::testing
