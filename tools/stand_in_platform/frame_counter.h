// How the stand-in numbers the video frames of a broadcast: an SEI
// user_data_unregistered message (payload type 5) in front of each frame's
// slices, holding kFrameCounterUuid and then the broadcast frame number as 8
// bytes big-endian. Frame n is due n * 40 ms after the broadcast started.
#pragma once

#include <array>
#include <cstdint>

namespace livekeep::stand_in {

inline constexpr std::array<std::uint8_t, 16> kFrameCounterUuid = {
    0x7B, 0x3F, 0x6A, 0x1C, 0x9E, 0x42, 0x4D, 0x85, 0xB0, 0x17, 0xC4, 0x5E, 0x2A, 0x91, 0xD3, 0x68};
inline constexpr std::uint8_t kSeiUserDataUnregistered = 5;
inline constexpr std::size_t kFrameCounterPayloadSize = 24;  // the UUID and the number

inline constexpr std::uint32_t kBroadcastFrameMs = 40;    // 25 frames a second
inline constexpr std::uint64_t kBroadcastGopFrames = 50;  // a keyframe every 2 s

}  // namespace livekeep::stand_in
