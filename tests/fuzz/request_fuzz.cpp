// Decodes arbitrary bytes as a Request; a decoded message must encode and decode back to itself.

#include <cstdlib>

#include "proto/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using vessiq::proto::Request;
  const vessiq::Bytes frame(std::string(reinterpret_cast<const char*>(data), size));
  const Request request = Request::decode(frame);
  (void)request.to_text();
  if (!request.is<Request::Invalid>() || !request.get<Request::Invalid>().bytes.shares_with(frame)) {
    if (!(Request::decode(request.encode()) == request))
      std::abort();
  }
  return 0;
}
