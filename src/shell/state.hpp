#pragma once

// Managed state: values registered with the application builder before the application is built and looked
// up by their type for the rest of the process. One registration per type; a second one is fatal.

#include <fmt/format.h>

#include <any>
#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "shell/fatal.hpp"

namespace vessiq::shell {

class StateRegistry {
 public:
  /// Registers `value` as the state of type `T`; fatal when a `T` is registered already.
  template <class T>
  void manage(T value) {
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted)
      fatal(fmt::format("state for type '{}' is already being managed", typeid(T).name()));
    it->second = std::make_shared<T>(std::move(value));
  }

  /// The state of type `T`, or nullptr when none is registered.
  template <class T>
  T* try_get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  /// The state of type `T`; fatal when none is registered (a programming error).
  template <class T>
  T& get() const {
    T* value = try_get<T>();
    if (value == nullptr)
      fatal(fmt::format("state not managed for type '{}'", typeid(T).name()));
    return *value;
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vessiq::shell
