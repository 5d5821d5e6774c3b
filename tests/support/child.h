// Running part of a test in a child process.
#ifndef VELK_TESTS_SUPPORT_CHILD_H_
#define VELK_TESTS_SUPPORT_CHILD_H_

#include <sys/types.h>

#include <functional>

namespace velk::testing {

// Forks; the child runs `body` and exits with its result (no gtest macros
// in there: the child reports through its exit status). Returns the child's
// exit status, or -1 when it did not exit normally.
int RunInChild(const std::function<int()>& body);

// A child that runs `body` while the parent goes on; the two talk through a
// pair of pipes, one byte at a time.
class Child {
 public:
  // `body` gets the child's end: Signal() to tell the parent, Await() to wait
  // for the parent.
  class Link {
   public:
    Link(int in, int out) : in_(in), out_(out) {}
    void Signal(char c = 1) const;
    char Await() const;  // 0 when the other side went away

   private:
    int in_, out_;
  };

  explicit Child(const std::function<int(const Link&)>& body);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const Link& link() const { return link_; }
  void Kill();  // SIGKILL, then reap
  int Wait();   // exit status, -1 when killed

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  Link link_{-1, -1};
};

}  // namespace velk::testing

#endif  // VELK_TESTS_SUPPORT_CHILD_H_
