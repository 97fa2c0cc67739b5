#pragma once
// A fresh directory for one test: made under the system's temporary directory
// ($TMPDIR, else /tmp) and removed with everything in it at the end.

#include <string>
#include <string_view>

namespace tq::testing {

class TempDir {
 public:
  // The directory's name starts with `prefix`. A directory that cannot be
  // made ends the test program: nothing after could be trusted.
  explicit TempDir(std::string_view prefix = "tq-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // `name` (which may hold slashes) inside the directory.
  std::string File(std::string_view name) const;
  // Writes `content` to File(name), making the directories on the way, and
  // returns the file's path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace tq::testing
