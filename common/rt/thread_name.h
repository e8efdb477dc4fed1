// Names the calling thread after its role, as `top -H`, `ps -L` and /proc/PID/task/*/comm show
// it. Linux keeps 15 characters; a longer name is cut there rather than refused. The main thread
// keeps the program's name: `killall nv-client` and a process's command name go by it.
#pragma once

#include <pthread.h>

#include <cstring>

namespace nv::rt {

inline void NameThisThread(const char* name) {
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  (void)::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace nv::rt
