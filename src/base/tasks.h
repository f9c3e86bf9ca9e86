// Threads started for an owner and joined by it: the finished ones are joined
// at the next start, the rest when the owner waits or the group dies.
//
// Thread safety: start and wait may be called from any thread; wait must not
// be called from one of the group's own tasks.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velmora {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void start(std::function<void()> fn) {
    joinFinished();
    std::lock_guard l(mu_);
    auto task = tasks_.emplace(tasks_.end());
    task->thread = std::thread([this, task, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mu_);
      task->done = true;
    });
  }

  // Returns once every task started so far has ended.
  void wait() {
    for (;;) {
      std::list<Task> all;
      {
        std::lock_guard l(mu_);
        if (tasks_.empty()) return;
        all.splice(all.end(), tasks_);
      }
      for (auto& t : all) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  void joinFinished() {
    std::list<Task> finished;
    {
      std::lock_guard l(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
    }
    for (auto& t : finished) t.thread.join();
  }

  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_; a task's node stays put until it is joined
};

}  // namespace velmora
