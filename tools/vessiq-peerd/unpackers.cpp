/*
 * Provides two interchangeable unpackers behind the Unpacker interface: one refuses every archive
 * with an error, the other copies the file on a blocking worker so the executor stays free.
 */
#include "unpackers.hpp"

namespace vessiq::peerd {

namespace {

namespace fs = std::filesystem;

class MissingUnpacker final : public peer::install::Unpacker {
 public:
  rt::Task<Result<void>> unpack(fs::path, fs::path) override {
    co_return fail("no archive extractor in vessiq-peerd (see --test-unpacker)");
  }
};

Result<void> copy_into(const fs::path& archive, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error)
    return fail("failed to create directory {}: {}", destination.string(), error.message());
  // stem() drops only the last extension, so game.tar.ovk lands as game.tar. An existing copy is
  // replaced, so an install can be repeated.
  fs::copy_file(archive, destination / archive.stem(), fs::copy_options::overwrite_existing, error);
  if (error)
    return fail("failed to copy {}: {}", archive.string(), error.message());
  return {};
}

class CopyingUnpacker final : public peer::install::Unpacker {
 public:
  rt::Task<Result<void>> unpack(fs::path archive, fs::path destination) override {
    // The lambda refers to the parameters in this coroutine's frame, which lives on while the
    // co_await is suspended.
    auto job = [&] { return copy_into(archive, destination); };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
};

}  // namespace

std::shared_ptr<peer::install::Unpacker> missing_unpacker() {
  return std::make_shared<MissingUnpacker>();
}

std::shared_ptr<peer::install::Unpacker> copying_unpacker() {
  return std::make_shared<CopyingUnpacker>();
}

}  // namespace vessiq::peerd
