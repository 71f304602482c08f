// The bytes of a stretch of the relation file, block after block, read on a
// thread of its own a block ahead of the one who takes them: the reads'
// waits on the disk and their system time leave the thread that cuts the
// rows. The pages read are let go behind, a few blocks at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

class BlocksAhead {
 public:
  // The bytes of [from, to) of `file`, `block` at a time; read where they
  // are taken when `ownThread` is false or no thread can be had.
  BlocksAhead(const platform::InputBytes& file, std::uint64_t from, std::uint64_t to, std::size_t block,
              bool ownThread);
  ~BlocksAhead();
  BlocksAhead(const BlocksAhead&) = delete;
  BlocksAhead& operator=(const BlocksAhead&) = delete;

  std::size_t block() const { return block_; }
  // Puts the next block's bytes at the start of `bytes`, whose memory goes
  // to read a later block: a slot read ahead is handed over, not copied.
  // Returns how many there are, 0 after the last.
  std::size_t Next(std::string& bytes);

 private:
  static constexpr unsigned kSlots = 2;
  void Serve();
  std::size_t Read(std::size_t k, char* p);

  const platform::InputBytes& file_;
  const std::uint64_t from_, to_;
  const std::size_t block_, count_;
  platform::LetGoBehind behind_;
  std::string slots_[kSlots];
  std::size_t sizes_[kSlots] = {};
  bool ready_[kSlots] = {};
  std::size_t taken_ = 0, claimed_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable read_, room_;
  std::thread thread_;
};
