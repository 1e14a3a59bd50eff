#pragma once
// For readers that must not start the timer thread (the runtime statistics).
namespace qx {

class TimerScheduler;

// The process-wide scheduler once its thread has been started, else null.
TimerScheduler* timer_state_if_started() noexcept;

}  // namespace qx
