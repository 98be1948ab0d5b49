/*
 * Builds the address, game and file records that tests feed to peer code, filling the fields a
 * caller leaves out.
 */
#pragma once

// Games, files and addresses as peers report them, for tests.

#include <string>

#include "proto/records.hpp"
#include "proto/socket_addr.hpp"

namespace vessiq::peer::testing {

inline proto::SocketAddr addr(const char* text) {
  return *proto::SocketAddr::parse(text);
}

inline proto::GameSummary summary(std::string id, db::Availability availability,
                                  std::optional<std::string> version = std::nullopt, std::uint64_t size = 0) {
  proto::GameSummary s;
  s.id = id;
  s.name = id;
  s.size = size;
  // Derived from `availability`, so the two fields cannot contradict each other.
  s.downloaded = availability == db::Availability::Ready;
  s.availability = availability;
  s.ovk_version = std::move(version);
  return s;
}

inline db::GameFileDescription file(std::string game, std::string path, std::uint64_t size,
                                    bool is_dir = false) {
  return {std::move(game), std::move(path), is_dir, size};
}

}  // namespace vessiq::peer::testing
