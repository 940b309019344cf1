// The one queue type between threads: a multi-producer, single-consumer
// channel, bounded or unbounded.
//
// - A sender offers without blocking (`try_send`): a full or closed queue
//   refuses the item, drops it and counts it in `dropped()`. `send` waits
//   for room instead (the one producer that must not lose items).
// - The receiver waits with a deadline (`recv_for`), so a consumer loop sees
//   its stop flag; `wait_any` waits on several receivers at once.
// - Closing is seen from both ends: when the last sender is gone the receiver
//   reads what is left and then `disconnected()` turns true; when the
//   receiver is gone (or `close`d) every send is refused.
// - A receiving end can be shared (`Receiver::share`): the copies of a
//   `SharedReceiver` are consumers of the same queue, each item reaching one
//   of them, and the queue stays open until one of them `close`s it, however
//   many copies come and go (a queue whose owner hands a receiving end to
//   each new consumer).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::chan {

namespace detail {

// A waiter of `wait_any`: registered with several channels, woken by any.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    cv.notify_one();
  }
};

// What `wait_any` needs of a channel, whatever its element type.
// Lock order: a channel's mutex, then a waiter's mutex.
class StateBase {
 public:
  virtual ~StateBase() = default;

  void add_waiter(Waiter* w) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(w);
  }
  void remove_waiter(Waiter* w) {
    std::lock_guard lock(mutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }
  // An item is waiting, no sender is left or the queue was closed.
  virtual bool ready() = 0;

 protected:
  // Called with mutex_ held after anything a waiter may be waiting for.
  void notify_locked() {
    cv_.notify_one();
    for (Waiter* w : waiters_) w->wake();
  }
  // The queue has ended: every consumer of a shared receiving end must see it.
  void notify_end_locked() {
    cv_.notify_all();
    for (Waiter* w : waiters_) w->wake();
  }

  std::mutex mutex_;
  std::condition_variable cv_;     // the receiver waits for an item or the end
  std::condition_variable room_;   // blocking senders wait for room
  std::vector<Waiter*> waiters_;
};

template <class T>
class State final : public StateBase {
 public:
  explicit State(std::size_t capacity) : capacity_(capacity) {}

  bool ready() override {
    std::lock_guard lock(mutex_);
    return !items_.empty() || senders_ == 0 || closed_;
  }

  bool try_push(T&& item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    items_.push_back(std::move(item));
    notify_locked();
    return true;
  }

  bool push_wait(T&& item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notify_locked();
    return true;
  }

  template <class Clock, class Duration>
  std::optional<T> pop_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_ == 0 || closed_; });
    return pop_locked();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    room_.notify_all();
    return out;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) notify_end_locked();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    room_.notify_all();
    notify_end_locked();
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool disconnected() {
    std::lock_guard lock(mutex_);
    return senders_ == 0 && items_.empty();
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::uint64_t dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    room_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  std::size_t senders_ = 1;  // the first Sender is made with the state
  bool closed_ = false;      // the receiver is gone or closed the queue
  std::uint64_t dropped_ = 0;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class SharedReceiver;

// The sending end; copies are further producers. The queue is disconnected
// for the receiver when the last copy is destroyed or `reset`.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Offers without waiting; false (item dropped and counted) when the queue
  // is full or closed.
  bool try_send(T item) const { return state_ && state_->try_push(std::move(item)); }
  // The same, but `item` is moved from only when the queue takes it: a
  // refused item (still counted in `dropped()`) stays with the caller.
  bool try_send_from(T& item) const { return state_ && state_->try_push(std::move(item)); }
  // Waits for room; false when the queue is closed.
  bool send(T item) const { return state_ && state_->push_wait(std::move(item)); }

  // Gives up this end.
  void reset() {
    if (state_) state_->remove_sender();
    state_.reset();
  }

  bool valid() const { return state_ != nullptr; }
  // The receiver is gone or closed the queue.
  bool closed() const { return !state_ || state_->closed(); }
  std::size_t size() const { return state_ ? state_->size() : 0; }
  std::uint64_t dropped() const { return state_ ? state_->dropped() : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::State<T>> state_;
};

// The receiving end; one consumer. Destroying it closes the queue.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, waiting at most `timeout`; nothing on a timeout or when
  // the queue is disconnected (tell them apart with `disconnected`).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::nullopt;
    return state_->pop_until(std::chrono::steady_clock::now() + timeout);
  }
  std::optional<T> try_recv() { return state_ ? state_->try_pop() : std::nullopt; }
  // Every item waiting now, oldest first.
  std::vector<T> drain() { return state_ ? state_->drain() : std::vector<T>{}; }

  // Every sender is gone and nothing is left to read.
  bool disconnected() const { return !state_ || state_->disconnected(); }
  std::size_t size() const { return state_ ? state_->size() : 0; }
  std::size_t capacity() const { return state_ ? state_->capacity() : 0; }
  std::uint64_t dropped() const { return state_ ? state_->dropped() : 0; }

  // Refuses every further send and discards what is queued.
  void close() {
    if (state_) state_->close();
  }

  // Turns this end into a shared one; this receiver is left empty and the
  // queue no longer closes when it goes.
  SharedReceiver<T> share() &&;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make(std::size_t);
  friend class Any;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::State<T>> state_;
};

// A receiving end that may be copied and handed out: every copy takes from
// the same queue. Destroying a copy changes nothing; `close` closes the
// queue for every copy and every sender. A default-made one stands for a
// queue that is already closed.
template <class T>
class SharedReceiver {
 public:
  SharedReceiver() = default;

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) const {
    if (!state_) return std::nullopt;
    return state_->pop_until(std::chrono::steady_clock::now() + timeout);
  }
  std::optional<T> try_recv() const { return state_ ? state_->try_pop() : std::nullopt; }
  std::vector<T> drain() const { return state_ ? state_->drain() : std::vector<T>{}; }

  // The queue was closed (by any holder), or this end stands for none.
  bool closed() const { return !state_ || state_->closed(); }
  bool disconnected() const { return !state_ || state_->disconnected(); }
  std::size_t size() const { return state_ ? state_->size() : 0; }
  std::size_t capacity() const { return state_ ? state_->capacity() : 0; }
  std::uint64_t dropped() const { return state_ ? state_->dropped() : 0; }

  void close() const {
    if (state_) state_->close();
  }

 private:
  friend class Receiver<T>;
  explicit SharedReceiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
SharedReceiver<T> Receiver<T>::share() && {
  return SharedReceiver<T>(std::move(state_));
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A queue that holds at most `capacity` items.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make<T>(capacity);
}

// A queue without a bound (commands, settings): a send never refuses unless
// the receiver is gone.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make<T>(std::numeric_limits<std::size_t>::max());
}

// Waits on several receivers of any element types.
class Any {
 public:
  template <class... R>
  explicit Any(R&... receivers) {
    (states_.push_back(receivers.state_.get()), ...);
  }

  // Waits until one of the receivers holds an item or is disconnected, or
  // until `timeout` has passed. True when one is ready.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    detail::Waiter waiter;
    for (auto* s : states_)
      if (s) s->add_waiter(&waiter);
    bool ready = false;
    for (;;) {
      ready = std::any_of(states_.begin(), states_.end(),
                          [](detail::StateBase* s) { return s == nullptr || s->ready(); });
      if (ready) break;
      std::unique_lock lock(waiter.mutex);
      if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; })) break;
      waiter.woken = false;
    }
    for (auto* s : states_)
      if (s) s->remove_waiter(&waiter);
    return ready;
  }

 private:
  std::vector<detail::StateBase*> states_;
};

}  // namespace quorvel::chan
