#include "pty_host/notification_hub.h"

#include <algorithm>

#include <fmt/format.h>

#include "pty_host/log.h"
#include "vorlane/json/writer.h"

namespace vorlane::pty {

std::string session_event_line(const SessionEventNotification& event) {
  std::string line;
  line.reserve(128);
  line += R"({"type":"session-event","session_id":)";
  json::append_escaped(line, event.session_id);
  line += R"(,"event_type":)";
  json::append_escaped(line, event.event_type);
  line += fmt::format(R"(,"timestamp":{}}})", event.timestamp);
  line.push_back('\n');
  return line;
}

NotificationHub::NotificationHub(std::chrono::milliseconds send_limit)
    : send_limit_(send_limit), watchdog_([this] { watchdog_loop(); }) {}

NotificationHub::~NotificationHub() {
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  watchdog_.join();
}

void NotificationHub::register_client(std::shared_ptr<NotificationSink> sink) {
  std::lock_guard<std::mutex> lock(list_mu_);
  sinks_.push_back(std::move(sink));
  log_line(fmt::format("[Notification] Client registered, total: {}", sinks_.size()));
}

std::size_t NotificationHub::subscriber_count() {
  std::lock_guard<std::mutex> lock(list_mu_);
  return sinks_.size();
}

void NotificationHub::notify(const SessionEventNotification& event) {
  const std::string line = session_event_line(event);
  std::lock_guard<std::mutex> delivery(delivery_mu_);
  std::vector<std::shared_ptr<NotificationSink>> targets;
  {
    std::lock_guard<std::mutex> lock(list_mu_);
    targets = sinks_;
  }
  std::vector<const NotificationSink*> failed;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::uint64_t token = arm(targets[i]);
    const bool sent = targets[i]->send_line(line);
    const bool timed_out = disarm(token);
    if (timed_out) {
      log_line(fmt::format("[Notification] Client {} did not take its line within {} ms, dropped", i,
                           send_limit_.count()));
      failed.push_back(targets[i].get());
    } else if (!sent) {
      log_line(fmt::format("[Notification] Failed to send to client {}: connection closed", i));
      failed.push_back(targets[i].get());
    } else {
      log_line(fmt::format("[Notification] Sent to client {}", i));
    }
  }
  std::size_t left;
  {
    std::lock_guard<std::mutex> lock(list_mu_);
    std::erase_if(sinks_, [&](const std::shared_ptr<NotificationSink>& s) {
      return std::find(failed.begin(), failed.end(), s.get()) != failed.end();
    });
    left = sinks_.size();
  }
  log_line(fmt::format("[Notification] Notified {} clients about {} event", left, event.event_type));
}

std::uint64_t NotificationHub::arm(const std::shared_ptr<NotificationSink>& sink) {
  std::lock_guard<std::mutex> lock(watch_mu_);
  ++watch_token_;
  watch_armed_ = true;
  watch_fired_ = false;
  watch_deadline_ = std::chrono::steady_clock::now() + send_limit_;
  watch_target_ = sink;
  watch_cv_.notify_all();
  return watch_token_;
}

bool NotificationHub::disarm(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(watch_mu_);
  const bool fired = token == watch_token_ && watch_fired_;
  watch_armed_ = false;
  watch_fired_ = false;
  watch_target_.reset();
  return fired;
}

void NotificationHub::watchdog_loop() {
  std::unique_lock<std::mutex> lock(watch_mu_);
  while (!watch_stop_) {
    if (!watch_armed_) {
      watch_cv_.wait(lock);
      continue;
    }
    const std::uint64_t token = watch_token_;
    const auto deadline = watch_deadline_;
    watch_cv_.wait_until(lock, deadline,
                         [&] { return watch_stop_ || !watch_armed_ || watch_token_ != token; });
    if (watch_stop_ || !watch_armed_ || watch_token_ != token) continue;
    if (std::chrono::steady_clock::now() < deadline) continue;
    watch_fired_ = true;
    watch_armed_ = false;
    if (watch_target_) watch_target_->abort();
  }
}

}  // namespace vorlane::pty
