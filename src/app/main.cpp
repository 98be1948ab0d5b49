// The launcher's entry. Today it only starts logging and reports its version: the peer runtime and the window
// come later.

#include <cstdlib>

#include "log/log.hpp"

int main() {
  const char* spec = std::getenv("VESSIQ_LOG");
  auto filter = vessiq::log::Filter::parse(spec != nullptr ? spec : "info");
  vessiq::log::init_stdout(filter.value_or(vessiq::log::Filter(vessiq::log::Level::Info)));
  vessiq::log::info("vessiq_desktop", "Vessiq {} started; the peer runtime and the window are not built yet",
                    VESSIQ_VERSION);
  return 0;
}
