// Runs one install, update or uninstall transaction so that the crash tests can kill it part-way.
//
//   install_crash_child install|update|uninstall GAME_ROOT STATE_DIR BLOCK_ON DELAY_US
//
// Prints "start" before the transaction and "done" after it on standard output. With BLOCK_ON naming an
// archive ("-" for none), the unpacker prints "blocked" after extracting it and waits forever. DELAY_US
// pauses before each archive.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "peer/install/transaction.hpp"
#include "support/test_archive.hpp"

using namespace vessiq;

int main(int argc, char** argv) {
  if (argc != 6)
    return 2;
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  const std::filesystem::path state_dir = argv[3];
  auto unpacker = std::make_shared<install_test::TarUnpacker>();
  unpacker->block_on = argv[4];
  unpacker->block_fd = STDOUT_FILENO;
  unpacker->delay = std::chrono::microseconds(std::atoll(argv[5]));
  const std::string id = root.filename().string();

  rt::Runtime runtime(2);
  auto transaction = [&]() -> rt::Task<Result<void>> {
    if (mode == "install")
      return peer::install::install_transaction(state_dir, id, root, unpacker, "Player", "english");
    if (mode == "update")
      return peer::install::update_transaction(state_dir, id, root, unpacker, "Player", "english");
    return peer::install::uninstall_transaction(state_dir, id, root);
  };
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, "start\n", 6);
  const auto result = runtime.block_on(transaction());
  if (!result) {
    const std::string text = "failed: " + result.error().chain() + "\n";
    n = ::write(STDOUT_FILENO, text.data(), text.size());
    return 1;
  }
  n = ::write(STDOUT_FILENO, "done\n", 5);
  return 0;
}
