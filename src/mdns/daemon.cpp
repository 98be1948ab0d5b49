// The parts of the daemon interface that no backend owns: event texts and the browse queue.

#include "mdns/daemon.hpp"

#include <fmt/format.h>

#include "json/debug_format.hpp"

namespace vessiq::mdns {

namespace {

// Names and TXT values come from other machines: escaped as every peer text in a log line.
std::string quoted(std::string_view text) {
  return fmt::format("\"{}\"", json::bounded_text(text));
}

// A key without a value is shown bare, one with an empty value keeps its "=": "a=1, b, c=".
std::string txt_text(const TxtRecord& txt) {
  std::string out;
  for (const auto& entry : txt) {
    if (!out.empty())
      out += ", ";
    out += entry.value ? fmt::format("{}={}", json::bounded_text(entry.key), json::bounded_text(*entry.value))
                       : json::bounded_text(entry.key);
  }
  return out;
}

}  // namespace

std::string DaemonEvent::to_string() const {
  return fmt::format("{}({})", kind == Kind::Announce ? "Announce" : "Error", text);
}

std::string ResolvedService::to_string() const {
  std::string addrs;
  for (const auto& a : addresses)
    addrs += (addrs.empty() ? "" : ", ") + a.to_string();
  // Doubled braces are fmt's escape for literal ones, so `{{{}}}` prints an argument inside one
  // pair of braces.
  return fmt::format(
      "ResolvedService {{ ty_domain: {}, fullname: {}, host: {}, port: {}, addresses: {{{}}}, "
      "txt: {{{}}} }}",
      quoted(service_type), quoted(fullname), quoted(host_name), port, addrs, txt_text(txt));
}

std::string BrowseEvent::to_string() const {
  switch (kind) {
    case Kind::SearchStarted:
      return fmt::format("SearchStarted({})", quoted(service_type));
    case Kind::ServiceFound:
      return fmt::format("ServiceFound({}, {})", quoted(service_type), quoted(fullname));
    case Kind::ServiceResolved:
      return fmt::format("ServiceResolved({})", resolved.to_string());
    case Kind::ServiceRemoved:
      return fmt::format("ServiceRemoved({}, {})", quoted(service_type), quoted(fullname));
    case Kind::SearchStopped:
      return fmt::format("SearchStopped({})", quoted(service_type));
  }
  // Reached only when `kind` holds a value outside the enumerators, since each case above returns.
  return "unknown";
}

std::string_view RecvError::text() const {
  return kind == Kind::Timeout ? "timed out waiting on receive operation"
                               : "receiving on an empty and disconnected channel";
}

namespace detail {

void BrowseQueue::push(BrowseEvent event) {
  {
    std::lock_guard lock(mutex);
    // Nobody would drain the queue once the receiver is gone, so events are dropped instead of
    // piling up. A closed queue drops them too: a final event has to be pushed before `close`.
    if (closed || receiver_gone)
      return;
    events.push_back(std::move(event));
  }
  // Notified after the mutex is released, so the woken reader does not run into it. One wake-up is
  // enough for the one reader.
  ready.notify_one();
}

void BrowseQueue::close() {
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so that a reader between testing its condition and going to sleep
    // cannot miss it. Events already queued stay readable.
    closed = true;
  }
  ready.notify_all();
}

bool BrowseQueue::receiver_alive() const {
  std::lock_guard lock(mutex);
  return !receiver_gone;
}

}  // namespace detail

BrowseReceiver::BrowseReceiver(std::shared_ptr<detail::BrowseQueue> queue) : queue_(std::move(queue)) {}

BrowseReceiver::~BrowseReceiver() {
  // A moved-from receiver has a null queue and nothing to mark.
  if (!queue_)
    return;
  std::lock_guard lock(queue_->mutex);
  // The daemon's side shares the queue and may outlive the receiver; the flag makes its later
  // pushes do nothing.
  queue_->receiver_gone = true;
  queue_->events.clear();
}

tl::expected<BrowseEvent, RecvError> BrowseReceiver::recv_deadline(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mutex);
  // The condition guards against spurious wake-ups and is tested before any waiting, so a queued
  // event is returned even when the deadline has passed.
  queue_->ready.wait_until(lock, deadline, [&] { return !queue_->events.empty() || queue_->closed; });
  // Events come before the closed flag: what was queued before the end, such as SearchStopped, is
  // still delivered, and Disconnected follows once the queue is empty.
  if (!queue_->events.empty()) {
    BrowseEvent event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return event;
  }
  if (queue_->closed)
    return tl::unexpected(RecvError{RecvError::Kind::Disconnected});
  return tl::unexpected(RecvError{RecvError::Kind::Timeout});
}

bool BrowseReceiver::is_disconnected() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->closed;
}

}  // namespace vessiq::mdns
