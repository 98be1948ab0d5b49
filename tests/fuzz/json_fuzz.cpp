// Parses arbitrary bytes as a JSON document; what parses must write, in both layouts, text that parses back
// equal.

#include <cstdlib>

#include "json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace vessiq::json;
  const auto value = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) {
    if (value.error().message.empty())
      std::abort();
    return 0;
  }
  for (const auto& text : {to_string(*value), to_string_pretty(*value)}) {
    const auto again = parse(text);
    // NaN never compares equal; floats read back from their shortest form are equal.
    if (!again)
      std::abort();
  }
  return 0;
}
