# cmake -DIN=page_contract.json -DOUT=page_contract.hpp -P page_contract.cmake
# Writes the page contract's C++ constants: one `Command` per command (its name and argument keys, in the byte
# order of the keys: CMake reads a JSON object's members sorted), one name per argument key and one per event,
# each named after its text with '-' as '_'. The header is replaced only when its text changes, so an
# unchanged contract rebuilds nothing.
file(READ ${IN} contract)

function(identifier text out)
  string(REPLACE "-" "_" id "${text}")
  set(${out} ${id} PARENT_SCOPE)
endfunction()

string(JSON command_count LENGTH "${contract}" commands)
string(JSON event_count LENGTH "${contract}" events)
math(EXPR last_command "${command_count} - 1")
math(EXPR last_event "${event_count} - 1")

set(max_keys 0)
set(command_lines "")
set(all_keys "")
foreach(i RANGE ${last_command})
  string(JSON name MEMBER "${contract}" commands ${i})
  string(JSON key_count LENGTH "${contract}" commands ${name})
  set(keys "")
  if(key_count GREATER 0)
    math(EXPR last_key "${key_count} - 1")
    foreach(k RANGE ${last_key})
      string(JSON key MEMBER "${contract}" commands ${name} ${k})
      list(APPEND keys "\"${key}\"")
      list(APPEND all_keys ${key})
    endforeach()
  endif()
  if(key_count GREATER max_keys)
    set(max_keys ${key_count})
  endif()
  list(JOIN keys ", " key_text)
  identifier(${name} id)
  string(APPEND command_lines "inline constexpr Command ${id}{\"${name}\", {${key_text}}, ${key_count}};\n")
endforeach()

list(REMOVE_DUPLICATES all_keys)
list(SORT all_keys)
set(key_lines "")
foreach(key IN LISTS all_keys)
  identifier(${key} id)
  string(APPEND key_lines "inline constexpr std::string_view ${id}{\"${key}\"};\n")
endforeach()

set(event_lines "")
foreach(i RANGE ${last_event})
  string(JSON name MEMBER "${contract}" events ${i})
  identifier(${name} id)
  string(APPEND event_lines "inline constexpr std::string_view ${id}{\"${name}\"};\n")
endforeach()

file(WRITE ${OUT}.tmp "#pragma once

// Made by page_contract.cmake from page_contract.json at build time; edit the JSON file, not this one.

#include <array>
#include <cstddef>
#include <string_view>

namespace vessiq::desktop::page {

/// A command the page invokes: its name and the keys of its text arguments, sorted.
struct Command {
  std::string_view name;
  std::array<std::string_view, ${max_keys}> keys;
  std::size_t key_count;
};

inline constexpr std::size_t kCommandCount = ${command_count};
inline constexpr std::size_t kEventCount = ${event_count};

namespace commands {
${command_lines}}  // namespace commands

namespace keys {
${key_lines}}  // namespace keys

namespace events {
${event_lines}}  // namespace events

}  // namespace vessiq::desktop::page
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
