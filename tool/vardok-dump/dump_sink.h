// Where the records and reports of one input of vardok-dump go: the filter, the output
// form, --max-count and --count, and the parts of an input read on other threads. One
// sink per input and thread; a part is merged on the input's thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "tool/vardok-dump/dump_input.h"
#include "tool/vardok-dump/dump_options.h"
#include "tool/vardok-dump/line_output.h"
#include "tool/vardok-dump/ordered_output.h"
#include "tool/vardok-dump/record_format.h"

namespace vardok {

// The columns of --count: the eight modules by identifier, others, and the total.
constexpr std::string_view kModuleColumns[] = {"nm",  "radius",    "honeycomb", "pppoe",
                                               "coa", "dhcpproxy", "fsl",       "tal"};
constexpr size_t kColumns = std::size(kModuleColumns) + 2;
// Records per hour: the hour's first second since the epoch (kNoTime for records whose
// "tm" is no number) -> counts by column.
constexpr int64_t kNoTime = INT64_MIN;
using Counts = std::map<int64_t, std::array<uint64_t, kColumns>>;

// Where one input's records and reports go.
class CommandSink : public InputSink {
 public:
  // holding: a part of the input read on another thread, which holds its records and
  // reports until merged into the input's sink.
  CommandSink(const DumpOptions& options, OrderedOutput& output, const LineOutput& lines,
              size_t index, bool following, bool holding = false)
      : options_(options),
        output_(output),
        lines_(lines),
        index_(index),
        following_(following),
        holding_(holding) {}

  void Source(const std::string& file, const std::string& entry, uint64_t base) override {
    file_ = file;
    entry_ = entry;
    base_ = base;
  }
  void Record(const DumpRecord& rec) override {
    if (Stopped() || !options_.filter.Matches(rec)) return;
    ++matched_;
    if (options_.count) {
      count(rec);
      return;
    }
    if (out_.capacity() < kBlockRoom) out_.reserve(kBlockRoom);
    PutRecord(rec, RecordSource{file_, entry_, base_ + rec.offset}, options_.format, &out_, &used_);
    if (used_ < kBlock) return;
    if (!holding_) {
      writeOut();
    } else {
      // Held in blocks of buffers used again: one growing string, or new blocks each
      // time, would be copied and faulted in over and over.
      held_.push_back({std::move(out_), used_, ""});
      out_ = spares_->Take();
      used_ = 0;
    }
  }
  // Enough records for --max-count: those of this input alone, or of the whole output.
  bool Stopped() const override {
    // Following, the count is of the printed records, which the last lines of the file
    // start: the file is read to its end whatever it matched.
    return options_.limits.maxCount &&
           (lines_.Full() || (!following_ && matched_ >= *options_.limits.maxCount));
  }
  void Report(const std::string& text) override {
    if (holding_) {
      // The records before it go with it; the block stays for those after it (many
      // reports must not each take a block).
      held_.push_back({BufferString(out_.data(), used_), used_, "vardok-dump: " + text + "\n"});
      used_ = 0;
      return;
    }
    err_ += "vardok-dump: " + text + "\n";
    writeOut();
  }
  // Parts need no --max-count: each would stop on its own count.
  bool CanSplit() const override { return !following_ && !options_.limits.maxCount; }
  // Called on the part's thread: takes nothing from this sink but what never changes.
  std::unique_ptr<InputSink> Part() override {
    auto part = std::make_unique<CommandSink>(options_, output_, lines_, index_, false, true);
    part->spares_ = spares_;
    part->out_ = spares_->Take();
    return part;
  }
  void Waiting() override {
    if (!following_) return;
    writeOut();
    // What the file held at the start is read: -n prints its last records now.
    output_.Release();
  }
  void WithoutWords() override { withoutWords_ = true; }
  void Finish() { writeOut(true); }
  const Counts& counts() const { return counts_; }
  bool withoutWords() const { return withoutWords_; }

 protected:
  void mergePart(InputSink& part) override {
    auto& p = static_cast<CommandSink&>(part);
    writeOut();
    for (Held& h : p.held_) {
      output_.Write(index_, std::string_view(h.out.data(), h.used), &h.err, false);
      spares_->Give(std::move(h.out));
    }
    p.held_.clear();
    p.writeOut();
    spares_->Give(std::move(p.out_));
    matched_ += p.matched_;
    for (const auto& [hour, row] : p.counts_) {
      for (size_t c = 0; c < kColumns; ++c) counts_[hour][c] += row[c];
    }
  }

 private:
  // Output blocks of one huge page each (with the string's terminator): records are
  // handed on once a block holds kBlock bytes, and the rest takes the record that fills
  // it, mostly without the block growing.
  static constexpr size_t kBlockRoom = (size_t{2} << 20) - 1;
  static constexpr size_t kBlock = kBlockRoom - (64 << 10);
  // Hands the records and reports so far on to the output.
  void writeOut(bool last = false) {
    output_.Write(index_, std::string_view(out_.data(), used_), &err_, last);
    used_ = 0;
  }
  // Records (the first used bytes of out) and the report after them, held by a part.
  struct Held {
    BufferString out;
    size_t used = 0;
    std::string err;
  };
  // Emptied output blocks of the parts of one input, for its parts to fill again.
  class Spares {
   public:
    BufferString Take() EXCLUDES(mu_) {
      {
        commonpkg::MutexLock lock(&mu_);
        if (!free_.empty()) {
          BufferString s = std::move(free_.back());
          free_.pop_back();
          return s;
        }
      }
      BufferString s;
      s.reserve(kBlockRoom);
      return s;
    }
    // Its bytes stay: they are the room the next records are written over.
    void Give(BufferString s) EXCLUDES(mu_) {
      commonpkg::MutexLock lock(&mu_);
      free_.push_back(std::move(s));
    }

   private:
    commonpkg::Mutex mu_;
    std::vector<BufferString> free_ GUARDED_BY(mu_);
  };

  // Adds the record to its hour and module column.
  void count(const DumpRecord& rec);

  const DumpOptions& options_;
  OrderedOutput& output_;
  const LineOutput& lines_;
  const size_t index_;
  const bool following_;
  const bool holding_;
  std::vector<Held> held_;
  // Shared by the input's sink and its parts.
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
  std::string file_, entry_;
  uint64_t base_ = 0;
  // The records so far are the first used_ bytes of out_; the rest is room (PutRecord).
  BufferString out_;
  size_t used_ = 0;
  std::string err_;
  uint64_t matched_ = 0;
  Counts counts_;
  int64_t lastHour_ = kNoTime;
  bool withoutWords_ = false;
};

// The --count table: one row per hour, one column per module, others and the total.
std::string CountTable(const Counts& counts, bool localTime);

}  // namespace vardok
