// A directory read while the service's archive cycles go on: a cycle turns the dump file
// into a rotated file, moves the rotated files away and packs them into a new archive,
// so files listed at the start vanish or change name during the read. Every record
// is still printed exactly once: what the first pass missed is read from where the
// cycle put it. Not thread-safe; one per directory argument.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tool/vardok-dump/dump_input.h"

namespace vardok {

struct SettleOptions {
  std::chrono::milliseconds poll = std::chrono::milliseconds(200);
  // How long to wait for the archive of files that vanished before they were read.
  std::chrono::milliseconds wait = std::chrono::minutes(10);
};

class DirectoryRead {
 public:
  // Reads one input with the given options (the caller prints its records and reports).
  using ReadFn = std::function<InputRead(const std::string& path, const ReadOptions& options)>;
  // One line for standard error, without the program name; failure() marks a failure.
  using NoteFn = std::function<void(const std::string& text, bool failure)>;

  DirectoryRead(std::string dir, std::vector<std::string> listed);

  // The files listed at the start, in time order.
  const std::vector<std::string>& listed() const { return listed_; }
  // What reading listed()[i] found (read with ReadOptions::missingOk).
  void Read(size_t i, const InputRead& read);
  // Lists the directory again and reads what appeared since (a new archive without the
  // entries already read, the rest of a dump file that grew, a new dump file), until
  // every file that vanished unread was found in a new archive or options.wait passed.
  void Settle(const ReadFn& read, const NoteFn& note, const SettleOptions& options);

 private:
  struct Seen {
    std::string path;
    bool missing = false;  // vanished before it was read
    bool resolved = false;
    size_t round = 0;  // the listing it came from: 0 the first, then each of Settle's
    InputRead read;
  };
  // How much of the entry of archive was read already; a file that vanished unread is
  // settled by the entry of its name (a staged copy only by an archive of its stamp).
  uint64_t readBefore(const std::string& archive, const std::string& entry, std::string_view head,
                      uint64_t size);
  // Whether the listing now differs from the one read.
  bool changed(const std::vector<std::string>& now) const;
  using Work = std::vector<std::pair<std::string, ReadOptions>>;
  // What a listing asks to read: new archives first (they may hold what was read
  // already, which they must skip), then new files and the rest of files that grew.
  Work planRound(const std::vector<std::string>& now);
  // Reads the work of a round; what it read of files that are no archives.
  std::vector<Seen> readRound(const Work& work, size_t round, const ReadFn& read,
                              const NoteFn& note);
  // Takes the round's files into seen_, with what they settle.
  void keep(std::vector<Seen> found);
  // What is still owed after a round: files that vanished unread, and a dump file that
  // vanished after it was read (it may have grown before the rotation that took it).
  std::vector<std::string> owedAfter(size_t round);

  const std::string dir_;
  const std::vector<std::string> listed_;
  std::vector<Seen> seen_;
  std::set<std::string> archives_;  // read or listed archives
};

}  // namespace vardok
