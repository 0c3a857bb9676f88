/*
 * libdrovel: read access to NNT rollup files held in memory.
 *
 * An NNT file stores one metric's rollups at one period: a slot every `period`
 * seconds from the epoch (the first slot) up to the apocalypse (exclusive).
 * The records below are binary interfaces; their layouts are fixed and checked
 * at compile time.
 *
 * Threads: distinct handles may be used from several threads at once. One
 * handle must not be used from two threads at the same time.
 */
#ifndef DROVEL_NNT_H
#define DROVEL_NNT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum nnt_type {
  NNT_TYPE_ABSENT = 0,
  NNT_TYPE_NULL = 1,
  NNT_TYPE_INT32 = 2,
  NNT_TYPE_UINT32 = 3,
  NNT_TYPE_INT64 = 4,
  NNT_TYPE_UINT64 = 5,
  NNT_TYPE_DOUBLE = 6,
  NNT_TYPE_STRING = 7
} nnt_type_t;

/* The rollup of one slot. */
typedef struct nnt_multitype {
  nnt_type_t type;
  uint32_t count;
  uint8_t stddev_present; /* 0: `stddev` holds nothing */
  float stddev;
  union {
    int32_t v_int32;
    uint32_t v_uint32;
    int64_t v_int64;
    uint64_t v_uint64;
    double v_double;
  } value;
  float min;
  float max;
  float derivative;
  float derivative_stddev;
  float derivative_min;
  float derivative_max;
  float counter;
  float counter_stddev;
  float counter_min;
  float counter_max;
} nnt_multitype;

typedef struct nnt_hdr {
  char version[4];
  uint32_t period; /* seconds, at least 1 in an open handle */
  uint64_t epoch;
} nnt_hdr;

/* An open file. Callers read `hdr.period`; the rest is the library's. */
typedef struct nnt_handle_readfast {
  void* addr;
  size_t len;
  nnt_hdr hdr;
} nnt_handle_readfast;

/*
 * Opens the `len` bytes at `addr`, which must come from malloc. On success the
 * handle takes the buffer over: it must stay untouched while the handle lives,
 * and nnt_release_readfast frees it together with the handle. Returns null when
 * the bytes are not an NNT file; the buffer then stays the caller's.
 */
nnt_handle_readfast* nnt_acquire_transient(void* addr, size_t len);

/* Time of the first slot. Returns 0 and sets *out, or a negative status. */
int32_t nnt_get_fast_epoch(nnt_handle_readfast* h, uint64_t* out);

/* End time, exclusive. Returns 0 and sets *out, or a negative status. */
int32_t nnt_get_fast_apocalypse(nnt_handle_readfast* h, uint64_t* out);

/*
 * The slot at `whence`. Returns 1 and fills *out when the file holds a slot
 * there; returns 0 (and zeroes *out) when it does not: a time outside
 * [epoch, apocalypse), off the period grid, or a hole. Negative on bad
 * arguments.
 */
int32_t nnt_get_fast(nnt_handle_readfast* h, uint64_t whence, nnt_multitype* out);

/* Releases the handle and the buffer it took over. Null is ignored. */
void nnt_release_readfast(nnt_handle_readfast* h);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define DROVEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define DROVEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

DROVEL_STATIC_ASSERT(sizeof(nnt_type_t) == 4, "nnt_type_t is 32 bits");
DROVEL_STATIC_ASSERT(sizeof(nnt_multitype) == 64, "nnt_multitype is 64 bytes");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, type) == 0, "type at 0");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, count) == 4, "count at 4");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, stddev_present) == 8, "stddev_present at 8");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, stddev) == 12, "stddev at 12");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, value) == 16, "value at 16");
DROVEL_STATIC_ASSERT(sizeof(((nnt_multitype*)0)->value) == 8, "value is 8 bytes");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, min) == 24, "min at 24");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, max) == 28, "max at 28");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, derivative) == 32, "derivative at 32");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, derivative_stddev) == 36, "derivative_stddev at 36");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, derivative_min) == 40, "derivative_min at 40");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, derivative_max) == 44, "derivative_max at 44");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, counter) == 48, "counter at 48");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, counter_stddev) == 52, "counter_stddev at 52");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, counter_min) == 56, "counter_min at 56");
DROVEL_STATIC_ASSERT(offsetof(nnt_multitype, counter_max) == 60, "counter_max at 60");
DROVEL_STATIC_ASSERT(sizeof(nnt_hdr) == 16, "nnt_hdr is 16 bytes");
DROVEL_STATIC_ASSERT(offsetof(nnt_hdr, period) == 4, "period at 4");
DROVEL_STATIC_ASSERT(offsetof(nnt_hdr, epoch) == 8, "epoch at 8");
DROVEL_STATIC_ASSERT(sizeof(nnt_handle_readfast) == 32, "nnt_handle_readfast is 32 bytes");
DROVEL_STATIC_ASSERT(offsetof(nnt_handle_readfast, len) == 8, "len at 8");
DROVEL_STATIC_ASSERT(offsetof(nnt_handle_readfast, hdr) == 16, "hdr at 16");

#endif /* DROVEL_NNT_H */
