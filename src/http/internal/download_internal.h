// The download with its stall limit as a parameter, so the limit can be
// exercised without waiting the full default.
#pragma once

#include <chrono>

#include "http/download.h"

namespace livekeep::http_internal {

DownloadResult download_to_file(std::string_view url, std::string_view path,
                                const DownloadProgress& on_progress, std::chrono::seconds stall);

}  // namespace livekeep::http_internal
