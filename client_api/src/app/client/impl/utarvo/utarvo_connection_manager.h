// The session's cache of device connections for device requests, by host (the device id as
// a device URL names it, compared byte by byte). It keeps one wrapper per host and hands it
// out whether or not its connection is still open: callers ask `isOpen` themselves and keep
// their own reference while they use it. Any thread.
#pragma once

#include <memory>
#include <string>

namespace tarvo {

class UTarvoConnectionWrapperInterface;

class UTarvoConnectionManagerInterface {
 public:
  virtual ~UTarvoConnectionManagerInterface() = default;
  // Stores the wrapper under the host, releasing one stored there before.
  virtual void addConnection(const std::string& host,
                             std::shared_ptr<UTarvoConnectionWrapperInterface> wrapper) = 0;
  // Closes the host's connection when it is open, then forgets the host.
  virtual void removeConnection(const std::string& host) = 0;
  // The host's wrapper; empty when none is cached.
  virtual std::shared_ptr<UTarvoConnectionWrapperInterface> getConnection(
      const std::string& host) = 0;
  // Forgets every host; each connection closes when its last holder lets go.
  virtual void clear() = 0;
};

class UTarvoConnectionManagerImpl;

class UTarvoConnectionManager : public UTarvoConnectionManagerInterface {
 public:
  UTarvoConnectionManager();
  ~UTarvoConnectionManager() override;
  UTarvoConnectionManager(const UTarvoConnectionManager&) = delete;
  UTarvoConnectionManager& operator=(const UTarvoConnectionManager&) = delete;

  void addConnection(const std::string& host,
                     std::shared_ptr<UTarvoConnectionWrapperInterface> wrapper) override;
  void removeConnection(const std::string& host) override;
  std::shared_ptr<UTarvoConnectionWrapperInterface> getConnection(const std::string& host) override;
  void clear() override;

 private:
  std::unique_ptr<UTarvoConnectionManagerImpl> impl_;
};

}  // namespace tarvo
