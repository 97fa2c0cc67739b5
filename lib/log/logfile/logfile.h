#pragma once
// A log file that rotates by size and keeps timestamped backups:
//   tq-warden.log                  the live file
//   tq-warden.log.20230828.1238    a backup (UTC minute of the rotation)
//   tq-warden.log.20230828.1238.1  a second rotation within that minute
// Before every write the path is looked up again, so a file moved or deleted
// by someone else is re-created at the path by the next line.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/log/writer.h"

namespace tq::log::logfile {

struct Options {
  std::int64_t MaxSize = 0;  // bytes; 0 never rotates
  int MaxBackups = 0;        // 0 keeps all
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// A backup: its path, timestamp text (YYYYMMDD.HHMM) and same-minute index.
struct Backup {
  std::string path;
  std::string ts;
  std::uint64_t index = 0;
};

// The backups of `fileName`, newest first (timestamp, then index, descending).
// Only names whose suffix after `fileName` + "." is ^\d{8}\.\d{4}(\.\d+)?$
// count; anything else beside the log is never touched.
std::vector<Backup> ListBackups(const std::string& fileName);

class LogFileWriter final : public Writer {
 public:
  ~LogFileWriter() override;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Writes all of `data` to the current file, opening or rotating it first.
  // When the file cannot be opened the data is lost and the error returned.
  core::Result<std::size_t> Write(std::string_view data) override;
  // Closes the current file; the next Write opens the path again.
  core::Status Close();

 private:
  friend core::Result<std::unique_ptr<LogFileWriter>> New(std::string, Options, core::Clock&);
  LogFileWriter(std::string fileName, Options opts, core::Clock& clock);

  core::Status checkFile(std::size_t n);
  core::Status openFile();
  void closeFile();
  void rotate(core::TimePoint now);

  std::mutex mu_;
  const std::string fileName_;
  const Options opts_;
  core::Clock& clock_;
  int file_ = -1;
  // Identity of the open file, to notice it being moved or replaced.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  struct {
    std::string ts;
    std::uint64_t index = 0;
  } lastBackup_;
};

// Opens (creating with mode 0640) `fileName` for appending. The clock gives
// the rotation time that names the backups.
core::Result<std::unique_ptr<LogFileWriter>> New(std::string fileName, Options opts,
                                                 core::Clock& clock = core::SystemClock());

}  // namespace tq::log::logfile
