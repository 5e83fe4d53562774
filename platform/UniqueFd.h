#pragma once
// Owns one file descriptor and closes it once.
#include <unistd.h>

#include <utility>

namespace platform {

// Closes descriptors that came from somewhere other than the plain system
// calls, such as the port system.
class IFdCloser {
 public:
  virtual ~IFdCloser() = default;
  virtual void Close(int fd) noexcept = 0;
};

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // closer null: ::close.
  explicit UniqueFd(int fd, IFdCloser* closer = nullptr) noexcept : fd_(fd), closer_(closer) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), closer_(std::exchange(other.closer_, nullptr)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
      closer_ = std::exchange(other.closer_, nullptr);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held and takes fd, which the same closer closes.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      if (closer_) {
        closer_->Close(fd_);
      } else {
        ::close(fd_);
      }
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
  IFdCloser* closer_ = nullptr;
};

}  // namespace platform
