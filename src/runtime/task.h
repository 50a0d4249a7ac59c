// Tasks: work started on a thread of its own whose result is collected later.
// An exception escaping the work is the "abnormal end" of a task: it never
// crosses the thread boundary as an exception, it reaches the waiter as an
// Error. A task that is neither joined nor detached is detached when its
// handle goes away, so dropping a handle never blocks.
#pragma once

#include <exception>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace oi::runtime {

template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      thread_ = std::move(other.thread_);
      future_ = std::move(other.future_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  template <class F>
  static Task spawn(F&& work) {
    std::promise<T> promise;
    Task task;
    task.future_ = promise.get_future();
    task.thread_ =
        std::thread([promise = std::move(promise), work = std::forward<F>(work)]() mutable {
          try {
            if constexpr (std::is_void_v<T>) {
              work();
              promise.set_value();
            } else {
              promise.set_value(work());
            }
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        });
    return task;
  }

  // Waits for the end of the task. Callable once.
  Result<T> join() {
    if (!future_.valid()) return fail("task failed: no task to wait for");
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        finish();
        return {};
      } else {
        T value = future_.get();
        finish();
        return value;
      }
    } catch (const std::exception& e) {
      finish();
      return fail(std::string("task failed: ") + e.what());
    } catch (...) {
      finish();
      return fail("task failed: unknown exception");
    }
  }

  void detach() { release(); }

 private:
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  void release() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
  std::future<T> future_;
};

template <class F>
auto spawn(F&& work) {
  return Task<std::invoke_result_t<std::decay_t<F>&>>::spawn(std::forward<F>(work));
}

// Waits for every task in order and returns their results in that order. The
// first task that ended abnormally ends the wait with its error at once; the
// tasks after it are neither awaited nor stopped.
template <class T>
Result<std::vector<T>> join_all(std::vector<Task<T>>& tasks) {
  std::vector<T> results;
  results.reserve(tasks.size());
  for (auto& task : tasks) {
    auto result = task.join();
    if (!result) return fail(result.error());
    results.push_back(std::move(*result));
  }
  return results;
}

}  // namespace oi::runtime
