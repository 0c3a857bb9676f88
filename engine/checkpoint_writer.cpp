/*
 * Keeps only the newest record handed over and writes it from a background thread. submit() raises
 * newestSeq_ and a successful write sets writtenSeq_, so a record is pending while the two differ.
 * The thread and flush() both write through writeNewest(), which takes fileMu_ before mu_.
 */
#include "engine/checkpoint_writer.h"

namespace engine {

CheckpointWriter::CheckpointWriter(std::string path, std::chrono::milliseconds interval)
    : path_(std::move(path)), interval_(interval), thread_([this] { loop(); }) {}

CheckpointWriter::~CheckpointWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // loop() returns on stopping_ without writing, so a pending record is left to the flush after
  // the join.
  thread_.join();
  (void)flush();
}

base::Result<> CheckpointWriter::submit(CheckpointRecord r) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return base::Fail(*failed_);
    newest_ = std::move(r);
    ++newestSeq_;
  }
  wake_.notify_one();
  return {};
}

base::Result<> CheckpointWriter::flush() {
  auto w = writeNewest();
  if (!w) return w;
  std::lock_guard lock(mu_);
  // A write that succeeds now does not clear an earlier failure.
  if (failed_) return base::Fail(*failed_);
  return {};
}

int64_t CheckpointWriter::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

base::Result<> CheckpointWriter::writeNewest() {
  std::lock_guard file(fileMu_);
  CheckpointRecord r;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (!newest_ || newestSeq_ == writtenSeq_) return {};
    r = *newest_;
    seq = newestSeq_;
  }
  // mu_ is free during the disk write, so submit() need not wait for it.
  auto w = writeCheckpoint(path_, r);
  std::lock_guard lock(mu_);
  if (!w) {
    if (!failed_) failed_ = w.error();
    return w;
  }
  // If record 6 arrives while 5 is being written, this stores 5, and 6 still counts as pending.
  writtenSeq_ = seq;
  ++writes_;
  return {};
}

void CheckpointWriter::loop() {
  auto last = std::chrono::steady_clock::time_point{};
  std::unique_lock lock(mu_);
  while (true) {
    // Something new, or the end.
    wake_.wait(lock, [&] { return stopping_ || failed_ || newestSeq_ != writtenSeq_; });
    if (stopping_ || failed_) return;
    // No sooner than one interval after the last write; whatever arrives
    // meanwhile goes into the same write.
    const auto due = last + interval_;
    if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
    // writeNewest() locks mu_ itself and would deadlock if it were still held here.
    lock.unlock();
    last = std::chrono::steady_clock::now();
    (void)writeNewest();
    lock.lock();
  }
}

}  // namespace engine
