#pragma once

#include <unistd.h>

namespace nv::auth {

// A descriptor closed when it goes out of scope, unless handed on with release().
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace nv::auth
