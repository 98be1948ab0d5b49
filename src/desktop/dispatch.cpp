/*
 * Routes a page call by name through a constant table that pairs each command with its argument
 * keys and a coroutine body. `invoke_handler` finds the entry, then either answers on the spot or
 * spawns `run_command`, which reads the arguments, awaits the body and resolves or rejects the
 * call from the returned answer. Bodies receive plain texts by position, so the key order in the
 * table and the indexes in the bodies must change together. Compile-time checks compare the table
 * with the page contract, but they cannot see which index a body uses.
 */
#include "desktop/dispatch.hpp"

#include <array>
#include <vector>

#include "desktop/game_dir.hpp"
#include "desktop/game_events.hpp"
#include "desktop/game_folder_viewer.hpp"
#include "desktop/launch.hpp"
#include "desktop/page_contract.hpp"
#include "desktop/peer_commands.hpp"
#include "desktop/thumbnail.hpp"
#include "desktop/unpack_log.hpp"
#include "log/log.hpp"

namespace vessiq::desktop {

namespace {

constexpr std::string_view kTarget = "vessiq_desktop";

using Arguments = std::vector<std::string>;
using Body = rt::Task<shell::Answer> (*)(AppHandle, Arguments);

// Wraps a result as a successful answer with an empty error; `run_command` resolves the call with
// it.
shell::Answer value(json::Value v) {
  return shell::Answer{true, std::move(v), {}};
}

rt::Task<shell::Answer> request_games_body(AppHandle app, Arguments) {
  co_await request_games(app);
  co_return value(nullptr);
}
rt::Task<shell::Answer> install_game_body(AppHandle app, Arguments a) {
  co_return value(co_await install_game(app, a[0], a[1], a[2]));
}
rt::Task<shell::Answer> run_game_body(AppHandle app, Arguments a) {
  // Held in this coroutine's frame across the await below, so the claim lasts until the run has
  // returned. A request for the same id that gets no claim meanwhile still resolves, with null.
  auto claim = app.services->launching->claim(a[0]);
  if (!claim) {
    log::info(kTarget, "Ignoring run request for {}: its launch is still under way", a[0]);
    co_return value(nullptr);
  }
  // Unlike an ignored repeat, a run that fails rejects the call, with the whole error chain as its
  // text.
  if (auto ran = co_await run_game(app, a[0], a[1], a[2]); !ran)
    co_return shell::Answer{false, {}, ran.error().chain()};
  co_return value(nullptr);
}
rt::Task<shell::Answer> start_server_body(AppHandle app, Arguments a) {
  co_return value(co_await start_server(app, a[0], a[1], a[2]));
}
rt::Task<shell::Answer> update_game_directory_body(AppHandle app, Arguments a) {
  // The catalogue's failure ends the command, not the call: the page gets the reason to show.
  auto done = co_await update_game_directory(app, a[0]);
  if (done)
    co_return value(nullptr);
  log::error(kTarget, "update_game_directory ended: {}", done.error().message());
  // The catalogue load puts a fixed message on top and the actual reason beneath it as the cause.
  // The page is given the cause, such as the path with the reader's error; an error without a
  // cause stands for itself.
  const Error& why = done.error().cause() != nullptr ? *done.error().cause() : done.error();
  co_return value(json::Value::Object{{"catalogue_error", first_line(why.chain())}});
}
rt::Task<shell::Answer> update_game_body(AppHandle app, Arguments a) {
  co_return value(co_await update_game(app, a[0], a[1], a[2]));
}
rt::Task<shell::Answer> uninstall_game_body(AppHandle app, Arguments a) {
  co_return value(co_await uninstall_game(app, a[0]));
}
rt::Task<shell::Answer> remove_downloaded_game_body(AppHandle app, Arguments a) {
  co_return value(co_await remove_downloaded_game(app, a[0]));
}
rt::Task<shell::Answer> cancel_download_body(AppHandle app, Arguments a) {
  co_return value(co_await cancel_download(app, a[0]));
}
rt::Task<shell::Answer> open_game_files_body(AppHandle app, Arguments a) {
  co_return value(co_await open_game_files(app, a[0]));
}
rt::Task<shell::Answer> get_peer_count_body(AppHandle app, Arguments) {
  co_return value(co_await get_peer_count(app));
}
rt::Task<shell::Answer> get_game_thumbnail_body(AppHandle app, Arguments a) {
  auto url = co_await get_game_thumbnail(app, a[0]);
  if (!url)
    co_return shell::Answer{false, {}, url.error().chain()};
  co_return value(std::move(*url));
}
rt::Task<shell::Answer> get_unpack_logs_body(AppHandle app, Arguments) {
  auto entries = co_await get_unpack_logs(app);
  auto text = unpack_logs_to_json(entries);
  // The entries arrive as JSON text and are parsed back into a value, so that the page receives
  // data and not a string. Failing to write or to parse the text both end in an empty array, never
  // in a rejection.
  auto parsed = text ? json::parse(*text) : json::ParseResult<json::Value>(json::Value::Array{});
  co_return value(parsed ? std::move(*parsed) : json::Value(json::Value::Array{}));
}

// The keys of a body's arguments in the order it reads them; empty entries end the list.
using ArgumentKeys = decltype(page::Command::keys);

struct CommandSpec {
  page::Command command;
  // Sets the positions in the body's `Arguments`: the text under `keys[0]` becomes `a[0]`, and so
  // on. `command.keys` holds the same names in the contract's order, which may differ.
  ArgumentKeys keys;
  Body body;  // null for the one answered inline
};

namespace commands = page::commands;
namespace keys = page::keys;

constexpr ArgumentKeys kNone{};
constexpr ArgumentKeys kGame{keys::id};
// Gives a body the id as `a[0]`, the language as `a[1]` and the user name as `a[2]`; reordering
// these would still pass the compile-time check, yet swap the values.
constexpr ArgumentKeys kPlayer{keys::id, keys::language, keys::username};
constexpr ArgumentKeys kPath{keys::path};

// In the order in which the commands are registered.
constexpr std::array<CommandSpec, 14> kCommands = {{
    {commands::request_games, kNone, request_games_body},
    {commands::install_game, kPlayer, install_game_body},
    {commands::run_game, kPlayer, run_game_body},
    {commands::start_server, kPlayer, start_server_body},
    {commands::game_directory_exists, kPath, nullptr},
    {commands::update_game_directory, kPath, update_game_directory_body},
    {commands::update_game, kPlayer, update_game_body},
    {commands::uninstall_game, kGame, uninstall_game_body},
    {commands::remove_downloaded_game, kGame, remove_downloaded_game_body},
    {commands::cancel_download, kGame, cancel_download_body},
    {commands::open_game_files, kGame, open_game_files_body},
    {commands::get_peer_count, kNone, get_peer_count_body},
    {commands::get_game_thumbnail, {keys::gameId}, get_game_thumbnail_body},
    {commands::get_unpack_logs, kNone, get_unpack_logs_body},
}};

// Stops at the first empty entry, so `kPlayer` counts 3 and `kNone` 0. A key placed after a gap
// would not be counted.
constexpr std::size_t key_count(const ArgumentKeys& keys) {
  std::size_t n = 0;
  while (n < keys.size() && !keys[n].empty())
    ++n;
  return n;
}

// A body reads exactly its command's keys, each once (the contract lists them sorted, the body in its order).
constexpr bool reads_the_contract_keys(const CommandSpec& entry) {
  if (key_count(entry.keys) != entry.command.key_count)
    return false;
  // With equal counts, finding each contract key exactly once proves that both lists hold the same
  // names. For a contract of id, language and username, a body list of id, id, username fails
  // because id is found twice.
  for (std::size_t i = 0; i < entry.command.key_count; ++i) {
    std::size_t found = 0;
    for (std::size_t j = 0; j < entry.command.key_count; ++j)
      found += entry.keys[j] == entry.command.keys[i] ? 1 : 0;
    if (found != 1)
      return false;
  }
  return true;
}

// Every command of the contract is served, each once, with the contract's keys.
consteval bool serves_the_contract() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (!reads_the_contract_keys(kCommands[i]))
      return false;
    for (std::size_t j = i + 1; j < kCommands.size(); ++j)
      if (kCommands[i].command.name == kCommands[j].command.name)
        return false;
  }
  // The names are known to be distinct here, so an equal count leaves no room for a contract
  // command without an entry.
  return kCommands.size() == page::kCommandCount;
}
// Adding a command to the contract without a matching row here, or changing its keys on one side
// only, stops the build.
static_assert(serves_the_contract());

// The pointer leads into the constant table, which lasts as long as the program, so a spawned task
// may keep it.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.command.name == name)
      return &entry;
  return nullptr;
}

// The command's arguments in the body's order, or the shell's argument error of the first that fails.
Result<Arguments> read_arguments(const CommandSpec& entry, const shell::Invoke& call) {
  shell::Args args(call.args, call.command);
  Arguments values;
  for (std::size_t i = 0; i < entry.command.key_count; ++i) {
    // Reads by `entry.keys` and not `entry.command.keys`, which is what puts the values in the
    // order the body indexes them. The first failure returns at once and drops the values read so
    // far.
    VESSIQ_TRY_ASSIGN(auto text, args.string(entry.keys[i]));
    values.push_back(std::move(text));
  }
  return values;
}

// Takes the handle and the call by value because the task can outlive the `invoke_handler` call
// that spawned it. Each path through it answers the responder exactly once.
rt::Task<void> run_command(AppHandle app, const CommandSpec* entry, shell::Invoke call) {
  auto arguments = read_arguments(*entry, call);
  if (!arguments) {
    call.responder.reject(arguments.error().message());
    co_return;
  }
  shell::Answer answer = co_await entry->body(app, std::move(*arguments));
  if (answer.ok)
    call.responder.resolve(std::move(answer.value));
  else
    call.responder.reject(std::move(answer.error));
}

}  // namespace

bool is_command(std::string_view name) {
  return find_command(name) != nullptr;
}

bool invoke_handler(const AppHandle& app, shell::Invoke& call) {
  const CommandSpec* entry = find_command(call.command);
  if (entry == nullptr)
    return false;
  // A null body must be caught here, since `run_command` would call through it. The entry's one
  // key guarantees that index 0 exists once the arguments have been read.
  if (entry->body == nullptr) {
    auto arguments = read_arguments(*entry, call);
    if (!arguments)
      call.responder.reject(arguments.error().message());
    else
      call.responder.resolve(json::Value(game_directory_exists((*arguments)[0])));
    return true;
  }
  // The call is moved into the task, responder included, so after a true result the caller must no
  // longer answer it.
  rt::spawn(app.services->executor, run_command(app, entry, std::move(call)));
  return true;
}

}  // namespace vessiq::desktop
