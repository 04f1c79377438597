/*
 * Wraps eventfd wake-ups and keeps a list of descriptors waiting for one event. add() registers a
 * descriptor under the mutex and returns an Entry that removes it on reset or destruction.
 * wake_all() writes to each registered descriptor and then empties the list.
 */
#include "wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace ttsd {

Wake::Wake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Wake::signal(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);  // full only after 2^64 - 1
}

void Wake::clear() const {
    // Without an eventfd there is nothing to drain, because waiters poll on a timer instead.
    if (!fd_) return;
    std::uint64_t count = 0;
    // The eventfd has no semaphore flag, so one read sets its counter back to zero however many
    // signals came.
    [[maybe_unused]] const auto n = ::read(fd_.get(), &count, sizeof count);
}

Waiters::Entry &Waiters::Entry::operator=(Entry &&o) noexcept {
    if (this != &o) {
        reset();
        owner_ = o.owner_;
        id_ = o.id_;
        o.owner_ = nullptr;
    }
    return *this;
}

void Waiters::Entry::reset() {
    if (owner_ == nullptr) return;
    Waiters &w = *owner_;
    // Clearing the owner before locking makes a second reset() return at once.
    owner_ = nullptr;
    std::lock_guard lock(w.mu_);
    const auto it = std::find_if(w.waiting_.begin(), w.waiting_.end(),
                                 [this](const Waiter &x) { return x.id == id_; });
    if (it == w.waiting_.end()) return;  // signalled already
    w.waiting_.erase(it);
    --w.count_;
}

Waiters::Entry Waiters::add(int fd) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    waiting_.push_back({id, fd});
    ++count_;
    return Entry(*this, id);
}

void Waiters::wake_all() {
    // The count is read without the lock. An add() racing this check is still covered by the
    // waiter's own recheck after adding.
    if (count_.load() == 0) return;
    std::lock_guard lock(mu_);
    for (const Waiter &w : waiting_)
        Wake::signal(w.fd);
    waiting_.clear();
    count_ = 0;
}

}  // namespace ttsd
