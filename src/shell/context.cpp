/*
 * Parses semantic versions and builds the application context on a dedicated thread. The version
 * parser peels optional parts off the end before splitting the three numbers, and reports bad text
 * as an error result. The context builder instead blocks its caller until the worker finishes, and
 * ends the process on failure, so a caller that gets control back has a complete context.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "shell/fatal.hpp"

namespace vessiq::shell {

namespace {

Result<std::uint64_t> parse_number(std::string_view part, std::string_view whole) {
  // A lone "0" passes, while "" and "01" are rejected.
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    return fail("invalid version {}: bad number '{}'", whole, part);
  std::uint64_t n = 0;
  for (char c : part) {
    // The bound is tested before multiplying, so `n * 10 + 9` still fits in 64 bits and the sum
    // cannot wrap.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10)
      return fail("invalid version {}: bad number '{}'", whole, part);
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool valid_identifiers(std::string_view s) {
  if (s.empty())
    return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches leading, trailing and doubled dots: for "rc." the second round starts at the end of
    // the text and sees an empty identifier.
    if (id.empty())
      return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

// Lives on the stack of the waiting caller. The worker alone writes the results, and the caller
// reads them only after joining, so no lock is needed.
struct ThreadSlot {
  const std::function<AppContext()>* make;
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread(void* arg) {
  auto* slot = static_cast<ThreadSlot*>(arg);
  // An exception leaving a thread's start function would terminate the process, so it is turned
  // into text for the caller to report.
  try {
    slot->context.emplace((*slot->make)());
  } catch (const std::exception& e) {
    slot->failure = e.what();
  } catch (...) {
    slot->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut first because it may contain a dash: in "1.2.3+a-b" that dash must not
  // start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build))
      return fail("invalid version {}: bad build metadata", text);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre))
      return fail("invalid version {}: bad pre-release", text);
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  // With "1.20.3", `d1` is 1 and `d2` is 4, so the minor part is the two characters from index 2.
  // Without a first dot, `d2` is also npos and the check below fails.
  auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos)
    return fail("invalid version {}: expected MAJOR.MINOR.PATCH", text);
  VESSIQ_TRY_ASSIGN(v.major, parse_number(rest.substr(0, d1), text));
  VESSIQ_TRY_ASSIGN(v.minor, parse_number(rest.substr(d1 + 1, d2 - d1 - 1), text));
  VESSIQ_TRY_ASSIGN(v.patch, parse_number(rest.substr(d2 + 1), text));
  return v;
}

AppContext build_context_on_thread(const std::function<AppContext()>& make) {
  ThreadSlot slot{&make, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(&thread, &attr, context_thread, &slot);
  pthread_attr_destroy(&attr);
  // The pthread calls return their error code rather than setting errno, so `rc` is what gets
  // described.
  if (rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  // Empty exactly when `make` threw, as a normal return fills it.
  if (!slot.context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 slot.failure.c_str());
    std::fflush(stderr);
    std::exit(kFatalExitStatus);
  }
  return std::move(*slot.context);
}

}  // namespace vessiq::shell
