// The broadcast media built into the stand-in (media/*.h264, *.h265, *.aac,
// made by media/make-media.sh and embedded at build time).
#pragma once

#include <string_view>

namespace livekeep::stand_in {

// The bytes of the media file `name` ("avc_320x180.h264", ...); empty when
// there is none of that name.
std::string_view embedded_media(std::string_view name);

}  // namespace livekeep::stand_in
