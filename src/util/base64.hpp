#pragma once

// Base64 encoding (the standard alphabet, with padding).

#include <string>
#include <string_view>

namespace vessiq::base64 {

/// Standard Base64 with padding.
std::string encode(std::string_view bytes);

}  // namespace vessiq::base64
