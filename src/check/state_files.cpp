#include "check/state_files.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "check/explain.hpp"
#include "check/report.hpp"
#include "engine/fixture_relay.hpp"
#include "records/json.hpp"
#include "records/protocol.hpp"
#include "system/file_io.hpp"

namespace protocol = connector::protocol;

namespace check {

std::optional<std::string> lockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto locks = connector::ReadBounded("/proc/locks", 1 << 24);
  if (!locks) return "possibly (the kernel's list of locks cannot be read)";
  std::string_view rest = *locks;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // "1: FLOCK  ADVISORY  WRITE 8749 fe:00:10953655 0 EOF"; waiters carry "->".
    const std::vector<std::string> f = words(line);
    if (f.size() < 6 || f[1] != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(f[5].c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    const std::string& pid = f[4];
    const auto comm = connector::ReadBounded("/proc/" + pid + "/comm", 4096);
    if (pid != "0" && pid != "-1" && comm) {
      std::string name = *comm;
      if (!name.empty() && name.back() == '\n') name.pop_back();
      return "process " + pid + " (" + name + ")";
    }
    return "a process that inherited it (an agent, or what it started, still running after its "
           "connector ended)";
  }
  return std::nullopt;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Presence lookAtStateDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const std::error_code why = connector::lastError();
    if (why == std::errc::no_such_file_or_directory) return Presence::Missing;
    say("Cannot read " + quotedPath(dir) + ": " + why.message());
    return Presence::Unusable;
  }
  if (S_ISDIR(st.st_mode)) return Presence::Directory;
  say(quotedPath(dir) + " is not a directory.");
  return Presence::Unusable;
}

RecordFile readRecordFile(const std::string& dir, const std::string& name) {
  RecordFile file;
  file.name = name;
  auto text = connector::readOwnFile(dir + "/" + name, protocol::kMaxRecordBytes);
  connector::Record record;
  if (!text) {
    file.trouble = "cannot be read: " + text.error().message();
  } else if (auto why = connector::ReadStrict(*text, record)) {
    file.trouble = "does not read: " + describe(why);
  } else {
    file.record = std::move(record);
  }
  return file;
}

std::vector<EventFile> eventFiles(const std::string& dir) {
  std::vector<EventFile> files;
  for (const std::string& name : entriesOf(dir)) {
    const auto sequence = connector::EventFileSequence(name);
    if (!sequence) continue;
    EventFile file;
    file.name = name;
    file.sequence = *sequence;
    auto text = connector::readOwnFile(dir + "/" + name, protocol::kMaxEventFileBytes);
    connector::Event event;
    if (!text) {
      file.trouble = text.error().message();
    } else if (auto why = connector::ReadStrict(*text, event)) {
      file.trouble = describe(why);
    } else {
      file.event = std::move(event);
    }
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const EventFile& a, const EventFile& b) { return a.sequence < b.sequence; });
  return files;
}

}  // namespace check
