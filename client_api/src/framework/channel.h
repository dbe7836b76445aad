// The base of an application's channels (timer, UDP, web socket): what the application needs
// to bring them up and down. Channels are held by shared pointers.
#pragma once

#include <cstdint>
#include <string>

class Channel {
 public:
  Channel() = default;
  virtual ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Prepares the channel; false with a reason code (internal error catalogue) on failure.
  virtual bool initialise(std::int32_t& reason) = 0;
  // Starts the channel's activity.
  virtual bool start() = 0;
  // Waits until the channel's threads have ended.
  virtual void join() = 0;
  // Stops the channel's activity.
  virtual void stop() = 0;
  virtual std::string name() const = 0;
};
