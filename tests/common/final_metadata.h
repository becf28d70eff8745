// A recording's file is the stream as sent, except that when it is finished
// its onMetaData says the real duration and file size. This makes the same
// change to an expected stream, so a test can compare a finished file with
// the bytes a server sent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "flv/flv_reader.h"

namespace livekeep::test {

inline std::string as_finished(std::string bytes) {
  flv::FlvReader reader;
  reader.feed(bytes);
  if (!reader.metadata()) return bytes;
  auto span = [](const flv::TrackStats& t) -> std::int64_t {
    return t.tags > 0 ? std::max<std::int64_t>(0, static_cast<std::int64_t>(t.last_timestamp) -
                                                      t.first_timestamp)
                      : 0;
  };
  const double duration =
      static_cast<double>(std::max(span(reader.video_stats()), span(reader.audio_stats()))) / 1000;
  const double size = static_cast<double>(bytes.size());
  for (const auto& [key, value] : {std::pair{"duration", duration}, std::pair{"filesize", size}}) {
    const auto at = reader.metadata()->number_offset(key);
    if (!at || *at + 8 > bytes.size()) continue;
    const auto encoded = flv::encode_amf0_double(value);
    std::copy(encoded.begin(), encoded.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  return bytes;
}

}  // namespace livekeep::test
