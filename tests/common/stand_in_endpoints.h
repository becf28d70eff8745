// The platform hosts of a running stand-in, as endpoints.json would name them,
// and the trust in its certificate that the program takes from that file.
#pragma once

#include <fstream>
#include <string>

#include "common/temp_dir.h"
#include "http/tls.h"
#include "platform_api/endpoints.h"
#include "stand_in_platform/stand_in_platform.h"
#include "stand_in_platform/tls_identity.h"

namespace livekeep::test {

// Makes this test process trust the stand-ins' certificate (one for every
// stand-in of the process), as a front end does with endpoints.json's
// ca_file. Returns the PEM file's path; the file lives until the process ends.
inline std::string trust_stand_in_certificate() {
  static const TempDir folder;
  static const std::string path = [] {
    const std::string file = folder / stand_in::kCertificateFileName;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << stand_in::process_certificate_pem();
    return file;
  }();
  set_extra_ca_file(path);
  return path;
}

// Also trusts the certificate, since every in-process caller of this goes on
// to talk HTTPS to the stand-in.
inline Endpoints endpoints_of(const stand_in::StandInPlatform& platform) {
  using stand_in::Role;
  Endpoints e;
  e.webcast_api = platform.host(Role::kWebcastApi);
  e.share_api = platform.host(Role::kShareApi);
  e.web_api = platform.host(Role::kWebApi);
  e.web = platform.host(Role::kWeb);
  e.short_link = platform.host(Role::kShortLink);
  e.update = platform.host(Role::kUpdate);
  e.ca_file = trust_stand_in_certificate();
  return e;
}

}  // namespace livekeep::test
