// The status page served at "/": one HTML document with its style and
// script inline.
#pragma once

#include <string_view>

namespace livekeep::service_internal {

std::string_view status_page_html();

}  // namespace livekeep::service_internal
