#include "peer/library/names.hpp"

#include "util/utf8.hpp"

namespace vessiq::peer::library {

bool is_local_name(std::string_view name) {
  constexpr std::string_view kLocal = "local";
  if (name.size() != kLocal.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kLocal[i])
      return false;
  }
  return true;
}

bool is_game_folder_name(std::string_view name) {
  return utf8::is_valid(name) && name != ".vessiq";
}

bool is_shareable_name(std::string_view name) {
  return name.find('\\') == std::string_view::npos;
}

}  // namespace vessiq::peer::library
