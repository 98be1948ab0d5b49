// The store plugin: key-value stores for the page, saved a moment after each change.

#include <algorithm>

#include "shell/app_impl.hpp"

namespace vessiq::shell {

// Debounces the writes of one store: each call drops the pending timer and starts a new one, so a
// burst of changes ends in a single write. With a delay of 100 ms, changes at 0, 40 and 80 ms lead
// to one save at about 180 ms.
void App::Impl::schedule_store_save(std::uint64_t rid) {
  auto delay = stores->auto_save_ms(rid);
  if (!delay)
    return;
  // Removing the source also runs its destroy notify, which frees the old `Tick`. The stale id in
  // the map is overwritten just below.
  if (auto it = store_timers.find(rid); it != store_timers.end())
    g_source_remove(it->second);
  struct Tick {
    App::Impl* impl;
    std::uint64_t rid;
  };
  // The full variant takes a destroy notify, so the `Tick` is freed both when the timer fires and
  // when it is removed early.
  store_timers[rid] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, *delay,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Tick*>(p);
        // The id must leave the map here: GLib destroys the source once G_SOURCE_REMOVE is
        // returned, and a later call would otherwise try to remove a source that is gone.
        t->impl->store_timers.erase(t->rid);
        if (auto r = t->impl->stores->save(t->rid); !r)
          log::error(kTarget, "Failed to save store {}: {}", t->rid, r.error());
        return G_SOURCE_REMOVE;
      },
      new Tick{this, rid}, [](gpointer p) { delete static_cast<Tick*>(p); });
}

namespace plugins {

// The handler answers false for a command it does not know, and true once it has taken one,
// whether that was resolved or rejected.
Plugin store() {
  return Plugin{"store",
                [](App& app, std::string_view name, Invoke& inv) -> bool {
                  App::Impl& impl = app.impl();
                  const Responder& r = inv.responder;
                  Args args(inv.args, inv.command);
                  if (name != "load" && name != "get" && name != "set" && name != "save")
                    return false;
                  auto stores = impl.store_collection();
                  if (!stores)
                    return r.reject(stores.error().chain()), true;
                  if (name == "load") {
                    auto path = args.string("path");
                    if (!path)
                      return r.reject(path.error().message()), true;
                    json::Value defaults = json::Value::Object{};
                    std::optional<unsigned> auto_save = 100;
                    if (const auto* o = args.find("options"); o != nullptr && o->is_object()) {
                      if (const auto* d = o->find("defaults"); d != nullptr && d->is_object())
                        defaults = *d;
                      // True means 100 ms, false means no auto-save, and an unsigned number is
                      // taken as milliseconds up to 60000: 250 stays 250, 90000 becomes 60000.
                      // Other values keep the 100 set above. The cap comes before the cast, so a
                      // number wider than `unsigned` is not cut to a small one.
                      if (const auto* a = o->find("autoSave")) {
                        if (a->is_bool())
                          auto_save = a->as_bool() ? std::optional<unsigned>(100) : std::nullopt;
                        else if (a->is_number() && a->as_number().kind == json::Number::Kind::U64)
                          auto_save = static_cast<unsigned>(std::min<std::uint64_t>(a->as_number().u, 60000));
                      }
                    }
                    auto rid = (*stores)->load(*path, defaults);
                    if (!rid)
                      return r.reject(rid.error().chain()), true;
                    (*stores)->set_auto_save(*rid, auto_save);
                    r.resolve(json::Value(*rid));
                    return true;
                  }
                  auto rid = args.u64("rid");
                  if (!rid)
                    return r.reject(rid.error().message()), true;
                  if (name == "save") {
                    auto saved = (*stores)->save(*rid);
                    saved ? r.resolve(nullptr) : r.reject(saved.error().chain());
                    return true;
                  }
                  auto key = args.string("key");
                  if (!key)
                    return r.reject(key.error().message()), true;
                  if (name == "get") {
                    auto value = (*stores)->get(*rid, *key);
                    if (!value)
                      return r.reject(value.error().chain()), true;
                    // The answer is the pair [value, present], which lets the page tell a stored
                    // null (second member true) from an absent key (second member false).
                    json::Value::Array pair;
                    pair.push_back(value->has_value() ? **value : json::Value());
                    pair.emplace_back(value->has_value());
                    r.resolve(json::Value(std::move(pair)));
                    return true;
                  }
                  auto value = args.value("value");
                  if (!value)
                    return r.reject(value.error().message()), true;
                  auto set = (*stores)->set(*rid, *key, std::move(*value));
                  if (!set)
                    return r.reject(set.error().chain()), true;
                  // Reached only after a successful `set`. The reply does not wait for the write,
                  // so a later write failure shows up in the log alone.
                  impl.schedule_store_save(*rid);
                  r.resolve(nullptr);
                  return true;
                },
                {}};
}

}  // namespace plugins
}  // namespace vessiq::shell
