// The five identity texts of a streamer that the configuration keeps and the
// platform client fills: what a row of the streamer table is added from.
#pragma once

#include <string>

namespace livekeep {

struct StreamerProfile {
  std::string nickname;
  std::string account;
  std::string userid;
  std::string avatar;
  std::string sec_uid;

  bool operator==(const StreamerProfile&) const = default;
};

}  // namespace livekeep
