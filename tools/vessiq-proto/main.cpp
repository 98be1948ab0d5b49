// vessiq-proto: a debugging client over the message codecs.
//
//   vessiq-proto decode-request   < frame      prints the decoded Request's text form
//   vessiq-proto decode-response  < frame      prints the decoded Response's text form
//   vessiq-proto encode-request   < document   prints the canonical compact encoding
//   vessiq-proto encode-response  < document   prints the canonical compact encoding
//
// Standard input is one frame's payload (the JSON bytes without the length prefix). Exits 0 whenever it
// printed a value, 1 when a document to encode is not a message, 2 on bad usage.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "proto/request.hpp"
#include "proto/response.hpp"

namespace {

std::string read_stdin() {
  std::ios::sync_with_stdio(false);
  return {std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
}

template <class Read>
int encode(Read read) {
  auto message = vessiq::json::decode(read_stdin(), read);
  if (!message) {
    std::cerr << "not a message: " << message.error().text() << '\n';
    return 1;
  }
  std::cout << message->encode().view() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vessiq::proto;
  const std::string_view command = argc == 2 ? argv[1] : "";
  if (command == "decode-request") {
    std::cout << Request::decode(vessiq::Bytes(read_stdin())).to_text() << '\n';
    return 0;
  }
  if (command == "decode-response") {
    std::cout << Response::decode(vessiq::Bytes(read_stdin())).to_text() << '\n';
    return 0;
  }
  if (command == "encode-request")
    return encode(read_request);
  if (command == "encode-response")
    return encode(read_response);
  std::cerr << "usage: vessiq-proto decode-request|decode-response|encode-request|encode-response < input\n";
  return 2;
}
