// An agent that reports how it was started, for tests that check the start
// path. It is a compiled program on purpose: a shell changes its own signal
// mask and dispositions when it starts.
//
// It reads its input line, writes "probe.txt" into its working directory:
//   SigIgn <hex>        the ignored signals, as /proc/self/status shows them
//   SigBlk <hex>        the blocked signals
//   pid <n>, sid <n>    its process id and its session's id
//   fd <n> <target>     one line per open descriptor, the probe's own
//                       /proc listing excluded
// and then reports one RESULT output and exits 0.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main() {
  std::string input;
  std::getline(std::cin, input);

  std::ostringstream report;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      for (const char* field : {"SigIgn:", "SigBlk:"}) {
        if (line.rfind(field, 0) == 0) {
          std::string value = line.substr(std::strlen(field));
          value.erase(0, value.find_first_not_of(" \t"));
          report << std::string(field, std::strlen(field) - 1) << ' ' << value << '\n';
        }
      }
    }
  }  // closed before the descriptors are listed
  report << "pid " << ::getpid() << "\nsid " << ::getsid(0) << '\n';
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    report << "fd " << fd << ' ' << target << '\n';
  }
  ::closedir(dir);

  std::ofstream("probe.txt") << report.str();
  std::cout << "{\"kind\":\"RESULT\",\"text\":\"probed\"}" << std::endl;
  return 0;
}
