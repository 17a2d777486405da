#pragma once
// A slot that can be filled once and is then read without locks from any thread.
#include <atomic>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

namespace tavori {

template <class T>
struct OnceSlot {
    // Fills the slot; on a slot already set (or being set) gives the value back.
    [[nodiscard]] tl::expected<void, T> set(T value) {
        int expected = EMPTY;
        if (state_.compare_exchange_strong(expected, SETTING, std::memory_order_acq_rel)) {
            value_.emplace(std::move(value));
            state_.store(SET, std::memory_order_release);
            state_.notify_all();
            return {};
        }
        for (int s = state_.load(std::memory_order_acquire); s != SET;
             s = state_.load(std::memory_order_acquire)) {
            state_.wait(s, std::memory_order_acquire);
        }
        return tl::unexpected(std::move(value));
    }

    // The value when set, else nullptr; never blocks.
    [[nodiscard]] const T* get() const {
        return state_.load(std::memory_order_acquire) == SET ? &*value_ : nullptr;
    }

private:
    static constexpr int EMPTY = 0, SETTING = 1, SET = 2;
    std::atomic<int> state_{EMPTY};
    std::optional<T> value_;
};

}  // namespace tavori
