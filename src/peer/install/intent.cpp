/*
 * Keeps one game's install intent on disk as JSON. A write encodes the record, puts the text in a
 * temporary sibling and swaps that in; a read parses the text, then checks schema and id, and
 * falls back to a fresh None record when a step fails. Encoder and parser share the table of state
 * names, and the asynchronous functions move the file work to the blocking pool.
 */
#include "peer/install/intent.hpp"

#include <array>

#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"

namespace vessiq::peer::install {
namespace {

constexpr std::string_view kTarget = "vessiq_peer::install::intent";

constexpr std::array<std::string_view, 5> kFields{"schema_version", "id", "recorded_at", "state",
                                                  "ovk_version"};
// Bit 4 stands for kFields[4], "ovk_version", the one key a record may lack.
constexpr json::StructInfo kIntentInfo{"struct InstallIntent", "struct InstallIntent with 5 elements",
                                       kFields, std::uint64_t{1} << 4};

// Indexed by the numeric value of InstallIntentState in both directions: state_name looks a word
// up by it, and read_intent casts the word's index back. The two orders must stay the same.
constexpr std::array<std::string_view, 4> kStateNames{"None", "Installing", "Updating", "Uninstalling"};
constexpr std::array<json::VariantKind, 4> kStateKinds{json::VariantKind::Unit, json::VariantKind::Unit,
                                                       json::VariantKind::Unit, json::VariantKind::Unit};
constexpr json::EnumInfo kStateInfo{kStateNames, kStateKinds};

InstallIntent read_intent(json::Reader& r) {
  // The record is an object only; the array form that records may take elsewhere is no intent file.
  if (r.peek_ws() != '{')
    throw r.invalid_type_here(kIntentInfo.expecting);
  InstallIntent intent;
  // `field` is the key's position in kFields, so a change to that table needs the same change in
  // these cases.
  r.read_struct(kIntentInfo, [&](json::Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        intent.schema_version = r.read_u32();
        break;
      case 1:
        intent.id = r.read_string();
        break;
      case 2:
        intent.recorded_at = r.read_u64();
        break;
      case 3:
        // Checked ahead of read_enum so that a state written as anything but a string is refused
        // with this wording.
        if (r.peek_ws() != '"')
          throw r.invalid_type_here("a state word");
        intent.state =
            static_cast<InstallIntentState>(r.read_enum(kStateInfo, [](json::Reader&, std::size_t) {}));
        break;
      default:
        intent.ovk_version = r.read_optional_string();
        break;
    }
  });
  return intent;
}

}  // namespace

std::string_view state_name(InstallIntentState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Without the test the cast would turn -1 into 18446744073709551615.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

InstallIntent InstallIntent::make(std::string id, InstallIntentState state,
                                  std::optional<std::string> ovk_version) {
  return {1, std::move(id), unix_seconds(std::chrono::system_clock::now()), state, std::move(ovk_version)};
}

fs::path install_intent_path(const fs::path& state_dir, std::string_view id) {
  return state_dir / "games" / id / "install_intent.json";
}

fs::path install_intent_tmp_path(const fs::path& state_dir, std::string_view id) {
  return state_dir / "games" / id / "install_intent.json.tmp";
}

Result<std::string> encode_install_intent(const InstallIntent& intent) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("schema_version");
  w.uint(intent.schema_version);
  w.key("id");
  w.string(intent.id);
  w.key("recorded_at");
  w.uint(intent.recorded_at);
  w.key("state");
  w.string(state_name(intent.state));
  w.key("ovk_version");
  // The key is written even without a version, as null, so the file has the same five keys for
  // each record.
  if (intent.ovk_version)
    w.string(*intent.ovk_version);
  else
    w.null();
  w.end_object();
  // The writer is asked once, at the end, whether any of the calls above failed; the partial text
  // is then dropped.
  if (!w.ok())
    return fail(Error(w.failure()));
  return out;
}

json::ParseResult<InstallIntent> parse_install_intent(std::string_view text) {
  return json::decode(text, read_intent);
}

Result<void> write_install_intent_blocking(const fs::path& state_dir, std::string_view id,
                                           const InstallIntent& intent) {
  const fs::path path = install_intent_path(state_dir, id);
  VESSIQ_TRY(platform::create_dir_all(path.parent_path()));
  // Encoded before any file is written, so a record that cannot be encoded leaves the old one as
  // it was.
  VESSIQ_TRY_ASSIGN(const std::string text, encode_install_intent(intent));
  return platform::write_atomic_via(path, install_intent_tmp_path(state_dir, id), text);
}

rt::Task<Result<void>> write_install_intent(fs::path state_dir, std::string id, InstallIntent intent) {
  // The lambda refers to the parameters; they are taken by value so that they live in the
  // coroutine's frame and not with the caller.
  co_return co_await rt::spawn_blocking([&] { return write_install_intent_blocking(state_dir, id, intent); });
}

rt::Task<InstallIntent> read_install_intent(fs::path state_dir, std::string id) {
  const fs::path path = install_intent_path(state_dir, id);
  auto fresh = [&] { return InstallIntent::make(id, InstallIntentState::None, std::nullopt); };
  auto text = co_await rt::spawn_blocking([&] { return platform::read_utf8_file(path); });
  if (!text) {
    if (!text.error().is_not_found())
      log::warn(kTarget, "Failed to read install intent {}: {}", path.string(), text.error());
    co_return fresh();
  }
  auto intent = parse_install_intent(*text);
  if (!intent) {
    log::warn(kTarget, "Ignoring corrupt install intent {}: {}", path.string(), intent.error().text());
    co_return fresh();
  }
  // A record for "a" found in the folder of "b" must not drive a recovery of "b", so it reads as
  // None there.
  if (intent->schema_version != 1 || intent->id != id) {
    log::warn(kTarget, "Ignoring install intent {} with schema {} for id {}", path.string(),
              intent->schema_version, intent->id);
    co_return fresh();
  }
  co_return std::move(*intent);
}

}  // namespace vessiq::peer::install
