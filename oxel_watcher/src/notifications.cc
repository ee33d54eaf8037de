#include "oxel_watcher/notifications.h"

#include <vorlane/json/writer.h>
#include <vorlane/platform/os_error.h>
#include <asio/bind_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "oxel_watcher/log.h"

namespace vorlane::watcher {

std::string encode_file_events_added(const std::vector<FileEvent>& events) {
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("file-events-added");
  w.key("count");
  w.uint(events.size());
  w.key("events");
  w.begin_array();
  for (const auto& e : events) {
    w.begin_object();
    w.key("ts");
    w.sint(e.ts);
    w.key("event_type");
    w.string(e.event_type);
    w.key("abs_path");
    w.string(e.abs_path);
    w.key("rel_path");
    if (e.rel_path) {
      w.string(*e.rel_path);
    } else {
      w.null();
    }
    w.key("size");
    if (e.size) {
      w.sint(*e.size);
    } else {
      w.null();
    }
    w.key("is_directory");
    w.boolean(e.is_directory);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

// ---- subscriber places ----

SubscriberSlot::~SubscriberSlot() {
  if (manager_ != nullptr) manager_->give_back(1);
}

SubscriberSlot& SubscriberSlot::operator=(SubscriberSlot&& o) noexcept {
  if (this != &o) {
    if (manager_ != nullptr) manager_->give_back(1);
    manager_ = std::exchange(o.manager_, nullptr);
  }
  return *this;
}

void NotificationManager::give_back(std::size_t places) {
  std::lock_guard lock(places_mutex_);
  places_taken_ -= std::min(places, places_taken_);
}

std::optional<SubscriberSlot> NotificationManager::reserve_client() {
  {
    std::lock_guard lock(places_mutex_);
    if (places_taken_ < kMaxClients) {
      ++places_taken_;
      return SubscriberSlot(this);
    }
  }
  log_warn(log_target::kNotifications, "Notification client limit reached ({}); rejecting subscriber",
           kMaxClients);
  return std::nullopt;
}

Task<void> NotificationManager::add_client(SubscriberSlot slot, LocalStream connection) {
  slot.manager_ = nullptr;  // the place now belongs to the listed subscriber
  auto guard = co_await clients_.mutex.lock();
  clients_.value.push_back(std::move(connection));
  log_info(log_target::kNotifications, "Notification client registered, total: {}", clients_.value.size());
}

Task<std::size_t> NotificationManager::client_count() {
  auto guard = co_await clients_.mutex.lock();
  co_return clients_.value.size();
}

// ---- broadcast ----

namespace {

// One subscriber's delivery. Everything that touches `socket` runs on `strand`.
struct Delivery {
  Delivery(LocalStream s, std::size_t p, asio::strand<asio::any_io_executor> st)
      : socket(std::move(s)), position(p), strand(st), timer(st) {}
  LocalStream socket;
  std::size_t position;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool finished = false;
  bool timed_out = false;
  enum class Outcome { kPending, kWritten, kWriteError, kTimedOut, kTaskFailed } outcome = Outcome::kPending;
  std::error_code error;
  std::string failure;
};

// What the batch deadline reports in place of a subscriber's position.
constexpr std::size_t kDeadline = static_cast<std::size_t>(-1);

std::string system_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category())
    return platform::os_error_text(ec.value());
  return ec.message();
}

// Writes the whole line; the time limit is looked at only while the write waits.
Task<void> send_notification_to_client(std::shared_ptr<Delivery> d, std::shared_ptr<const std::string> line,
                                       std::chrono::steady_clock::duration timeout) {
  d->timer.expires_after(timeout);
  d->timer.async_wait(asio::bind_executor(d->strand, [d](std::error_code ec) {
    if (ec || d->finished) return;
    d->timed_out = true;
    std::error_code ignored;
    d->socket.cancel(ignored);
  }));
  auto [ec, n] = co_await asio::async_write(d->socket, asio::buffer(*line), use_tuple);
  d->finished = true;
  d->timer.cancel();
  if (!ec && n == line->size()) {
    d->outcome = Delivery::Outcome::kWritten;
  } else if (d->timed_out) {
    d->outcome = Delivery::Outcome::kTimedOut;
  } else {
    d->outcome = Delivery::Outcome::kWriteError;
    d->error = ec ? ec : std::make_error_code(std::errc::io_error);
  }
}

}  // namespace

Task<void> broadcast_file_events(NotificationManager& manager, std::vector<FileEvent> events) {
  if (events.empty()) co_return;
  auto line = std::make_shared<const std::string>(encode_file_events_added(events));
  auto ex = co_await asio::this_coro::executor;

  auto guard = co_await manager.clients_.mutex.lock();
  std::vector<LocalStream> taken = std::move(manager.clients_.value);
  manager.clients_.value.clear();
  const std::size_t total = taken.size();

  // Finished deliveries report their position here; the batch deadline reports kDeadline. One queue
  // for both, so no report can be lost between two waits.
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::size_t)>;
  auto finished = std::make_shared<Channel>(ex, total + 1);
  std::vector<std::shared_ptr<Delivery>> deliveries;
  deliveries.reserve(total);
  for (std::size_t p = 0; p < total; ++p) {
    auto d = std::make_shared<Delivery>(std::move(taken[p]), p, asio::make_strand(ex));
    deliveries.push_back(d);
    asio::co_spawn(d->strand, send_notification_to_client(d, line, NotificationManager::kSendTimeout),
                   [d, finished](std::exception_ptr e) {
                     if (e) {
                       d->outcome = Delivery::Outcome::kTaskFailed;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         d->failure = x.what();
                       } catch (...) {
                         d->failure = "unknown failure";
                       }
                       std::error_code ignored;
                       d->socket.close(ignored);
                     }
                     finished->try_send(std::error_code(), d->position);
                   });
  }
  taken.clear();

  std::vector<LocalStream> kept;
  kept.reserve(total);
  std::size_t delivered = 0;
  std::size_t collected = 0;
  std::vector<bool> done(total, false);
  asio::steady_timer batch_timer(ex, NotificationManager::kBatchTimeout);
  if (total > 0) {
    batch_timer.async_wait([finished](std::error_code ec) {
      if (!ec) finished->try_send(std::error_code(), kDeadline);
    });
  }
  while (collected < total) {
    std::size_t p = co_await finished->async_receive(asio::use_awaitable);
    if (p == kDeadline) {
      log_warn(log_target::kNotifications,
               "Notification batch timed out after {}s; evicting {} pending clients",
               NotificationManager::kBatchTimeout.count(), total - collected);
      for (std::size_t q = 0; q < total; ++q) {
        if (done[q]) continue;
        auto d = deliveries[q];
        asio::post(d->strand, [d] {
          std::error_code ignored;
          d->finished = true;
          d->timer.cancel();
          d->socket.cancel(ignored);
        });
      }
      while (collected < total) {
        std::size_t q = co_await finished->async_receive(asio::use_awaitable);
        if (q == kDeadline) continue;
        done[q] = true;
        ++collected;
        auto d = deliveries[q];
        asio::post(d->strand, [d] {
          std::error_code ignored;
          d->socket.close(ignored);
        });
      }
      break;
    }
    done[p] = true;
    ++collected;
    auto& d = *deliveries[p];
    switch (d.outcome) {
      case Delivery::Outcome::kWritten:
        log_debug(log_target::kNotifications, "Sent notification to client {}", p);
        kept.push_back(std::move(d.socket));
        ++delivered;
        break;
      case Delivery::Outcome::kWriteError:
        log_warn(log_target::kNotifications, "Failed to send to client {}: {}", p,
                 system_error_text(d.error));
        break;
      case Delivery::Outcome::kTimedOut:
        log_warn(log_target::kNotifications, "Timed out sending notification to client {} after {}s", p,
                 NotificationManager::kSendTimeout.count());
        break;
      case Delivery::Outcome::kTaskFailed:
      case Delivery::Outcome::kPending:
        log_warn(log_target::kNotifications, "Notification delivery task failed: {}", d.failure);
        break;
    }
    if (d.outcome != Delivery::Outcome::kWritten) {
      auto dropped = deliveries[p];
      asio::post(dropped->strand, [dropped] {
        std::error_code ignored;
        dropped->socket.close(ignored);
      });
    }
  }
  batch_timer.cancel();
  deliveries.clear();

  manager.give_back(total - kept.size());
  manager.clients_.value = std::move(kept);
  log_info(log_target::kNotifications, "Notified {}/{} clients about {} events", delivered, total,
           events.size());
}

}  // namespace vorlane::watcher
