# Writes the demo profile's settings file OUT, naming the game folder GAMES and showing all games (the peers'
# too), unless the file exists (the user's choices are kept).
if(NOT EXISTS "${OUT}")
  string(REPLACE "\\" "\\\\" games "${GAMES}")
  string(REPLACE "\"" "\\\"" games "${games}")
  file(WRITE "${OUT}" "{\n  \"game-directory\": \"${games}\",\n  \"ui-settings\": {\"filter\": \"all\"}\n}\n")
endif()
