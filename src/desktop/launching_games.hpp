#pragma once

// The games whose Play is under way: while a game's setup runs, its start is being launched and for the hold
// after it (the time a game takes to show), a second Play of that game is ignored.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vessiq::desktop {

class LaunchingGames : public std::enable_shared_from_this<LaunchingGames> {
 public:
  /// Holds a game's claim and gives it up when it goes.
  class Claim {
   public:
    Claim(std::shared_ptr<LaunchingGames> owner, std::string id)
        : owner_(std::move(owner)), id_(std::move(id)) {}
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (owner_)
        owner_->release(id_);
    }

   private:
    std::shared_ptr<LaunchingGames> owner_;
    std::string id_;
  };

  /// The claim of `id`, or nullopt while another Play of it holds one.
  std::optional<Claim> claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!ids_.insert(id).second)
      return std::nullopt;
    return std::optional<Claim>(std::in_place, shared_from_this(), id);
  }

 private:
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

  std::mutex mutex_;
  std::set<std::string> ids_;
};

}  // namespace vessiq::desktop
