// Writes a run's checkpoint off the thread that completes metrics. Each
// completed metric hands over the newest record; a thread of the writer puts
// it on disk at most once per interval, so a burst of metrics costs one
// write, and the metric loop never waits for a flush to disk. What is on
// disk is always a record that was handed over, never one ahead of it, so a
// run stopped at any moment resumes at or before its first metric not
// completed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "engine/checkpoint_file.h"

namespace engine {

class CheckpointWriter {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{250};

  explicit CheckpointWriter(std::string path, std::chrono::milliseconds interval = kDefaultInterval);
  // Writes what is still pending.
  ~CheckpointWriter();
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;

  // Hands over the newest record; returns at once. A write that failed since
  // the last call is returned here (and by every later call).
  base::Result<> submit(CheckpointRecord r);
  // Puts the newest record on disk before returning: for the end of a run,
  // whether finished, stopped or failed. Safe from any thread.
  base::Result<> flush();

  // Files written so far.
  int64_t writes() const;

 private:
  void loop();
  // Writes the newest record unless it is already on disk. Holds fileMu_.
  base::Result<> writeNewest();

  const std::string path_;
  const std::chrono::milliseconds interval_;

  mutable std::mutex mu_;  // guards what follows up to fileMu_
  std::condition_variable wake_;
  std::optional<CheckpointRecord> newest_;
  uint64_t newestSeq_ = 0;
  std::optional<base::Error> failed_;
  bool stopping_ = false;
  int64_t writes_ = 0;

  std::mutex fileMu_;        // one writer of the file at a time
  uint64_t writtenSeq_ = 0;  // changed holding both locks, read holding either
  std::thread thread_;
};

}  // namespace engine
