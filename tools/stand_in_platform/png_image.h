// Small solid-colour PNG images for the avatars the stand-in hands out.
#pragma once

#include <cstdint>
#include <string>

namespace livekeep::stand_in {

// A valid RGB PNG of width x height pixels in one colour, with a lighter
// diagonal so that a viewer can tell it is drawn. Sizes are clamped to 1..256.
std::string make_png(int width, int height, std::uint32_t rgb);

}  // namespace livekeep::stand_in
