/*
 * Appends to a log file and renames it aside when the next write would take it past the size
 * limit. Write locks the mutex, lets checkFile settle which file is open, and then writes to that
 * descriptor. checkFile, openFile and rotate do not lock themselves and rely on the caller holding
 * the mutex. The descriptor, device and inode are recorded together, which is how a replaced path
 * is noticed. Backup names serve as the only record on disk, so the format rotate writes must stay
 * the one ListBackups parses.
 */
#include "lib/log/logfile/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace tq::log::logfile {
namespace {

bool allDigits(std::string_view s) {
  // An empty string is refused, so a suffix that ends in a bare dot is not taken for a backup.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts exactly \d{8}\.\d{4}(\.\d+)? and splits it.
bool parseBackupSuffix(std::string_view s, std::string& ts, std::uint64_t& index) {
  // Eight digits, a dot and four digits make the 13 characters tested first, which keeps the fixed
  // offsets in range. A further ".7" sets the index to 7.
  if (s.size() < 13 || !allDigits(s.substr(0, 8)) || s[8] != '.' || !allDigits(s.substr(9, 4))) return false;
  ts.assign(s.substr(0, 13));
  index = 0;
  if (s.size() == 13) return true;
  auto rest = s.substr(13);
  if (rest[0] != '.' || !allDigits(rest.substr(1))) return false;
  for (char c : rest.substr(1)) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: the division rounds down, so the digit is accepted exactly when
    // index * 10 + digit still fits in 64 bits.
    if (index > (UINT64_MAX - digit) / 10) return false;
    index = index * 10 + digit;
  }
  return true;
}

// UTC keeps the stamps from jumping back when daylight saving ends, and the zero-padded fields
// make string order equal to time order.
std::string backupTimestamp(core::TimePoint now) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace

std::vector<Backup> ListBackups(const std::string& fileName) {
  std::vector<Backup> backups;
  // The pattern is only a coarse filter: "?" also matches letters, and glob characters in the file
  // name could match other paths. The prefix test and the parser below decide.
  std::string pattern = fileName + ".????????.????*";
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    std::string_view prefix = fileName;
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view path = g.gl_pathv[i];
      if (path.size() <= prefix.size() + 1 || path.substr(0, prefix.size()) != prefix) continue;
      Backup b;
      if (!parseBackupSuffix(path.substr(prefix.size() + 1), b.ts, b.index)) continue;
      b.path.assign(path);
      backups.push_back(std::move(b));
    }
  }
  ::globfree(&g);
  // Newest first, which rotate relies on for pruning and for finding the last index. The index is
  // compared as a number, so 10 ranks above 9.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return backups;
}

LogFileWriter::LogFileWriter(std::string fileName, Options opts, core::Clock& clock)
    : fileName_(std::move(fileName)), opts_(opts), clock_(clock) {}

LogFileWriter::~LogFileWriter() { closeFile(); }

core::Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, Options opts, core::Clock& clock) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(fileName), opts, clock));
  std::lock_guard lock(w->mu_);
  // Opens the file now, so an unusable path is reported to the creator and not at the first log
  // line.
  if (auto st = w->checkFile(0); !st) return core::Fail(st.error());
  return w;
}

core::Result<std::size_t> LogFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // The size is passed before anything is written, so rotation happens between writes and does not
  // split a line across two files.
  if (auto st = checkFile(data.size()); !st) return core::Fail(st.error());
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::FromErrno("write " + fileName_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

core::Status LogFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (file_ < 0) return core::Ok();
  int fd = file_;
  // Cleared before closing, so the descriptor is given up even if close fails. A later Write finds
  // no open file and opens the path again.
  file_ = -1;
  if (::close(fd) != 0) return core::Fail(core::Error::FromErrno("close " + fileName_, errno));
  return core::Ok();
}

core::Status LogFileWriter::checkFile(std::size_t n) {
  if (file_ >= 0) {
    struct stat st {};
    // A different device or inode means the path was moved or replaced from outside, so it is
    // reopened without rotating. Otherwise size decides: with a limit of 100 and 90 bytes present,
    // 10 more stay and 11 rotate.
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      closeFile();
    } else if (opts_.MaxSize > 0 && st.st_size + static_cast<std::int64_t>(n) > opts_.MaxSize) {
      closeFile();
      rotate(clock_.Now());
    }
  }
  if (file_ < 0) return openFile();
  return core::Ok();
}

core::Status LogFileWriter::openFile() {
  int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open " + fileName_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is saved first.
    int err = errno;
    ::close(fd);
    return core::Fail(core::Error::FromErrno("stat " + fileName_, err));
  }
  file_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Whatever the process (or a crash report) prints lands in the current
  // log file, after every rotation too. Capture is best effort: a failed
  // dup2 leaves the old descriptor and the log still works.
  if (opts_.CaptureStderr) (void)::dup2(fd, STDERR_FILENO);
  if (opts_.CaptureStdout) (void)::dup2(fd, STDOUT_FILENO);
  return core::Ok();
}

void LogFileWriter::closeFile() {
  if (file_ < 0) return;
  ::close(file_);
  file_ = -1;
}

void LogFileWriter::rotate(core::TimePoint now) {
  std::vector<Backup> backups;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    backups = ListBackups(fileName_);
    listed = true;
    // Make room for the backup about to be made: MaxBackups - 1 remain.
    for (std::size_t i = static_cast<std::size_t>(opts_.MaxBackups) - 1; i < backups.size(); ++i) {
      (void)::unlink(backups[i].path.c_str());
    }
  }
  std::string ts = backupTimestamp(now);
  std::string name = fileName_ + "." + ts;
  // The first rotation of this writer takes the newest backup on disk as its starting point. After
  // a restart within the same minute the index then continues, where rename would otherwise
  // replace the existing backup.
  if (lastBackup_.ts.empty()) {
    if (!listed) backups = ListBackups(fileName_);
    if (!backups.empty()) lastBackup_ = {backups.front().ts, backups.front().index};
  }
  // Stamps have minute resolution: the first backup of a minute has no index, the next ones get
  // ".1" and ".2".
  if (lastBackup_.ts == ts) {
    ++lastBackup_.index;
    name += fmt::format(".{}", lastBackup_.index);
  } else {
    lastBackup_ = {ts, 0};
  }
  // A failed rename is ignored: the next checkFile reopens the path.
  (void)::rename(fileName_.c_str(), name.c_str());
}

}  // namespace tq::log::logfile
