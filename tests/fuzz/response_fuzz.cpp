// Decodes arbitrary bytes as a Response; a decoded message must encode and decode back to itself.

#include <cstdlib>

#include "proto/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using vessiq::proto::Response;
  const vessiq::Bytes bytes(std::string(reinterpret_cast<const char*>(data), size));
  const Response response = Response::decode(bytes);
  (void)response.to_text();
  if (!response.is<Response::DecodingError>() ||
      !response.get<Response::DecodingError>().bytes.shares_with(bytes)) {
    if (!(Response::decode(response.encode()) == response))
      std::abort();
  }
  return 0;
}
