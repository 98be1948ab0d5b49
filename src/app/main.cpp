// The launcher's entry: the desktop application around the embedded page.

#include "app/app_context.hpp"
#include "desktop/run.hpp"

int main(int argc, char** argv) {
  vessiq::shell::EmbeddedAssets assets = vessiq::app::kEmbeddedUi;
  return vessiq::desktop::run(argc, argv, [assets] { return vessiq::app::generate_app_context(assets); });
}
