/*
 * Turns a path received from a peer into an absolute path below a base directory, or into an
 * error. The text as a whole is checked first; then the result is built one component at a time,
 * and each symbolic link met on the way is resolved and compared with the base before the next
 * component is added.
 */
#include "peer/relative_path.hpp"

#include "json/debug_format.hpp"
#include "platform/fs.hpp"
#include "platform/win_path.hpp"

namespace vessiq::peer {

namespace {

// Whole-component prefix test: "games" contains "games/x" but not "games2".
bool starts_with_path(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty())
      continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b)
      return false;
  }
  return true;
}

}  // namespace

Result<fs::path> validate_relative_path(const fs::path& base_dir, std::string_view relative) {
  using platform::winpath::ComponentKind;
  if (!base_dir.is_absolute())
    return fail("Base directory must be absolute: {}", base_dir.string());
  // Link targets are compared with the base in resolved form, so the base is resolved too; if that
  // fails, it is used as given.
  const fs::path base = platform::canonicalize(base_dir).value_or(base_dir);
  if (relative.empty())
    return fail("Relative path cannot be empty");
  if (relative.find('\0') != std::string_view::npos)
    return fail("Path contains null byte");
  const std::string text = platform::winpath::to_forward_slashes(relative);
  if (text.starts_with("//"))
    return fail("UNC paths are not allowed: {}", json::bounded_text(relative));
  if (text.find(":/") != std::string::npos)
    return fail("Path contains drive letter: {}", json::bounded_text(relative));
  if (platform::winpath::is_absolute(text))
    return fail("Path must be relative, not absolute: {}", json::bounded_text(relative));

  fs::path result = base;
  for (const auto& part : platform::winpath::components(text)) {
    switch (part.kind) {
      case ComponentKind::Prefix:
      case ComponentKind::RootDir:
        return fail("Path is not relative: {}", json::bounded_text(relative));
      case ComponentKind::CurDir:
        continue;
      case ComponentKind::ParentDir:
        return fail("Path attempts to escape base directory: {}", json::bounded_text(relative));
      case ComponentKind::Normal:
        break;
    }
    result /= std::string(part.text);
    // A component that cannot be looked up passes as plain text, so the path may name something
    // that does not exist yet.
    const auto status = platform::lstat(result);
    if (!status || status->type != platform::FileType::Symlink)
      continue;
    auto target = platform::canonicalize(result);
    if (!target)
      return fail(target.error().context(fmt::format("Failed to canonicalize symlink {}", result.string())));
    if (!starts_with_path(*target, base)) {
      return fail("Path validation failed: {} escapes the base directory", json::bounded_text(relative));
    }
    // The next component is looked up below the link's target: with "a" linking to "b" in the
    // base, "a/c" comes out as "b/c" below the base.
    result = std::move(*target);
  }
  if (!starts_with_path(result, base))
    return fail("Path validation failed: {} escapes the base directory", json::bounded_text(relative));
  return result;
}

}  // namespace vessiq::peer
