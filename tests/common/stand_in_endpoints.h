// The platform hosts of a running stand-in, as endpoints.json would name them.
#pragma once

#include "platform_api/endpoints.h"
#include "stand_in_platform/stand_in_platform.h"

namespace livekeep::test {

inline Endpoints endpoints_of(const stand_in::StandInPlatform& platform) {
  using stand_in::Role;
  Endpoints e;
  e.webcast_api = platform.host(Role::kWebcastApi);
  e.share_api = platform.host(Role::kShareApi);
  e.web_api = platform.host(Role::kWebApi);
  e.web = platform.host(Role::kWeb);
  e.short_link = platform.host(Role::kShortLink);
  e.update = platform.host(Role::kUpdate);
  return e;
}

}  // namespace livekeep::test
