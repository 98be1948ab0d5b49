#include "desktop/install_settings.hpp"

#include <gtest/gtest.h>

namespace vessiq::desktop {
namespace {

TEST(InstallSettings, LanguageCodeIsGermanOnlyForExactlyDe) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"de", "de"}, {"DE", "de"},  {" de", "de"},     {"de\n", "de"},  {"\u3000De\u00A0", "de"},
      {"en", "en"}, {"", "en"},    {"fr", "en"},      {"de-DE", "en"}, {"deu", "en"},
      {"d", "en"},  {"d e", "en"}, {"\u0130de", "en"}};
  for (const auto& [input, code] : cases) {
    EXPECT_EQ(normalize_language_code(input), code) << input;
    EXPECT_EQ(build_install_settings(input, "x").language_word, code == "de" ? "german" : "english") << input;
  }
}

TEST(InstallSettings, PlayerNameIsCleanedAndCut) {
  const std::string thirty_emoji = [] {
    std::string s;
    for (int i = 0; i < 30; ++i)
      s += "\U0001F600";
    return s;
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"Anna", "Anna"},
      {"  Anna  ", "Anna"},
      {"Anna Lena", "Anna Lena"},
      {std::string(30, 'x'), std::string(24, 'x')},
      {thirty_emoji, thirty_emoji.substr(0, 96)},
      {"\"\t  Bob", "  Bob"},  // the quotation mark is no white space: nothing is trimmed at the start
      {"100%", "100"},
      {"\"%\x01\x7f\xc2\x85", "Commander"},  // only dropped characters, U+0085 among them
      {"", "Commander"},
      {" \t\u2003\n", "Commander"},
      {std::string(10, '%') + std::string(24, 'y'), std::string(24, 'y')},
      {"Zoë\u200bX", "Zoë\u200bX"},                                  // a format character is kept
      {"a\u001bb\u009bc", "abc"},                                    // ESC and a C1 control are dropped
      {std::string(23, 'z') + " tail", std::string(23, 'z') + " "},  // not trimmed again after the cut
  };
  for (const auto& [input, name] : cases) {
    EXPECT_EQ(sanitize_player_name(input), name) << input;
    EXPECT_EQ(build_install_settings("en", input).player_name, name) << input;
  }
}

}  // namespace
}  // namespace vessiq::desktop
