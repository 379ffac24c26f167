/*
 * Turns the polled frame stream into a blocking call: the calling thread polls, sleeps until the
 * waker fires, then polls again. The rest prints mode values by name and answers the spare
 * operations with an error.
 */
#include "grabline/camera.h"

#include <condition_variable>
#include <mutex>

#include "orvale/value_names.h"

namespace grabline {

Poll FrameStream::next_blocking() {
    struct Wakeups {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
    };
    // The waiter below shares ownership, so a wake arriving after this call has returned still
    // finds a live mutex and condition variable.
    auto wakeups = std::make_shared<Wakeups>();
    auto state = std::make_shared<orvale::detail::WakeState>();
    const orvale::Waker waker(state);
    for (;;) {
        Poll p = poll(waker);
        // There is no time limit: only an answer other than NotReady ends the loop.
        if (!std::holds_alternative<NotReady>(p)) return p;
        {
            // A wake that came before this point is kept as pending in the waker's state.
            std::lock_guard lk(state->mu);
            // Checked under the same lock that installs the waiter, so no wake can slip in between
            // and be slept through.
            if (state->pending) {
                state->pending = false;
                continue;
            }
            state->waiter = [wakeups] {
                std::lock_guard wl(wakeups->mu);
                wakeups->woken = true;
                wakeups->cv.notify_one();
            };
        }
        std::unique_lock wl(wakeups->mu);
        // The flag covers a wake that beats the wait, and spurious wake-ups.
        wakeups->cv.wait(wl, [&] { return wakeups->woken; });
        wakeups->woken = false;
    }
}

std::string_view to_debug_text(AutoMode m) { return orvale::name_of(m); }
std::string_view to_debug_text(TriggerMode m) { return orvale::name_of(m); }
std::string_view to_debug_text(TriggerSelector s) { return orvale::name_of(s); }
std::string_view to_debug_text(AcquisitionMode m) { return orvale::name_of(m); }

namespace {
Result<void> not_yet_implemented() { return orvale::fail(Error::from_str("not yet implemented")); }
}  // namespace

Result<void> Camera::spare_op_1() { return not_yet_implemented(); }
Result<void> Camera::spare_op_2() { return not_yet_implemented(); }
Result<void> Camera::spare_op_3() { return not_yet_implemented(); }
Result<void> Camera::spare_op_4() { return not_yet_implemented(); }
Result<void> Camera::spare_op_5() { return not_yet_implemented(); }
Result<void> Camera::spare_op_6() { return not_yet_implemented(); }

}  // namespace grabline
