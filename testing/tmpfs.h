// A tmpfs of a given size, for tests that need a file system that fills up.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace vardok::testing {

// Mounts a tmpfs of the given size ("4m") on dir, creating dir when missing, and
// unmounts it on destruction. Needs root, as the tests have.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& size) : dir_(dir) {
    ::mkdir(dir.c_str(), 0700);
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~TmpfsMount() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace vardok::testing
