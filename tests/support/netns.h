// A network of a test's own (Linux, needs root or CAP_SYS_ADMIN): a network namespace with only
// the loopback interface up, and a mount namespace in which chosen files stand over system files
// (a resolv.conf naming a resolver the test plays, say). Nothing the test does there reaches the
// machine's own network, its firewall rules or its resolver set-up.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace lp::test {

class NetNamespace {
 public:
  struct Bind {
    std::string file;  // a file of the test's
    std::string over;  // the path it stands over inside, such as /etc/resolv.conf
  };

  // Makes the namespaces and keeps them until destroyed (and no longer than the test process);
  // see refused() for whether that worked.
  explicit NetNamespace(std::vector<Bind> binds = {});
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Empty when the namespaces stand; otherwise why not, for a test to skip with.
  const std::string& refused() const { return refused_; }

  // The command that runs a program inside both namespaces: put it in front of the program and
  // its arguments (LocalProxy takes it as its prefix).
  std::vector<std::string> prefix() const;

  // While one lives, the thread that made it is in the namespace's network: the sockets it opens,
  // the threads it starts and the children it spawns belong there (its file system stays the
  // machine's). Ends on the same thread, in reverse order of making.
  class Inside {
   public:
    explicit Inside(const NetNamespace& ns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    bool ok() const { return ok_; }

   private:
    int home_ = -1;  // the thread's own network, to go back to
    bool ok_ = false;
  };

 private:
  std::unique_ptr<Child> holder_;  // a process that sits in both namespaces and keeps them
  pid_t pid_ = -1;
  std::string refused_;
};

}  // namespace lp::test
