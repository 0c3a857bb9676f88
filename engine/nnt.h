// NNT rollup files: the binding to libdrovel and the conversion of one file
// (one metric at one period) into NNTBS blocks inside a rollup merge record.
// Pure: no requests, no command line; every failure is a returned error.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drovel/nnt.h"
#include "drovelkit/tags.h"
#include "libdrovel/datum/slot_datum.h"
#include "wire/nntbs_merge.h"

namespace engine {

namespace nntbs = wire::nntbs;

// An open NNT file. The library owns the native copy of the file and frees it
// with the handle, on Release or when this object goes away.
class NntHandle {
 public:
  explicit NntHandle(nnt_handle_readfast* h) : h_(h) {}
  NntHandle(NntHandle&&) = default;
  NntHandle& operator=(NntHandle&&) = default;

  // Gives the handle back to the library; later calls must not follow.
  void Release() { h_.reset(); }
  // First slot time and end time, or the library's failure.
  base::Result<uint64_t> Epoch() const;
  base::Result<uint64_t> Apocalypse() const;
  // Rollup period in seconds, as the file's header states it.
  uint32_t Period() const { return h_->hdr.period; }
  // True when the file holds a slot at `whence`; `out` receives the library's
  // record either way.
  bool GetFast(uint64_t whence, nnt_multitype& out) const { return nnt_get_fast(h_.get(), whence, &out) == 1; }

  nnt_handle_readfast* get() const { return h_.get(); }

 private:
  struct Releaser {
    void operator()(nnt_handle_readfast* h) const { nnt_release_readfast(h); }
  };
  std::unique_ptr<nnt_handle_readfast, Releaser> h_;
};

// Opens `data` with the library through a copy in the C heap, which the handle
// then owns. A failed allocation is the error "runtime: C malloc failed".
base::Result<NntHandle> nntAcquireTransient(std::string_view data);

// The record in the default form of error messages: its fields in order, the
// eight value bytes as a list of numbers.
std::string formatNNTMultitype(const nnt_multitype& m);

// The slot-to-datum mapping itself (libdrovel::fillNNTDatum and the block
// layout) is libdrovel/datum/slot_datum.h.

// The datum of one slot; a type outside the mapping is the error "invalid NNT
// type: <number> [<record>]".
base::Result<nntbs::NNTDatumT> convertNNTMultitypeToDatumT(const nnt_multitype& m);

// The rollup merge record of one NNT file: its slots from the first on, up to
// the end or the first slot the file lacks, in blocks of nntbs::nntbsEntriesInABlock
// with absent entries before the first slot and after the last. None when the
// file holds no slot at its first time. `account` is the account written
// (RunRecord::destAccount). A slot of a type the mapping does not take is the
// error "invalid NNT type: <number> [<record>]".
// (The default account serves a caller that compares blocks only.)
base::Result<std::optional<nntbs::NNTMergeT>> convertNNTMetricToNNTBS(std::string_view nntBytes,
                                                                      const drovelkit::FindTagsItem& metric,
                                                                      int32_t account = 0);
// The same on a file already open; the handle is released on every way out.
base::Result<std::optional<nntbs::NNTMergeT>> convertNNTHandleToNNTBS(NntHandle handle,
                                                                      const drovelkit::FindTagsItem& metric,
                                                                      int32_t account);

}  // namespace engine
