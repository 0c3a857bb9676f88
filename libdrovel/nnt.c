/* Reader of the NNT file format: a 32-byte header followed by one 64-byte
 * nnt_multitype record per slot (see writer/nnt_writer.h for the layout). */
#include "drovel/nnt.h"

#include <stdlib.h>
#include <string.h>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the NNT format is little-endian and read in place"
#endif

enum {
  kHeaderSize = 32,
  kRecordSize = 64,
};

static const uint32_t kHole = 0xFFFFFFFFu;

/* The public handle first, so a handle pointer is also a pointer to this. */
typedef struct handle {
  nnt_handle_readfast pub;
  uint64_t epoch;
  uint64_t apocalypse;
  uint32_t slots;
} handle;

/* Copying with memcpy allows any alignment of p; the #error above makes the host's byte order the
   file's. */
static uint32_t load32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

static uint64_t load64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

/* On success the handle takes over the buffer and nnt_release_readfast passes it to free(), so
   addr must come from malloc. On NULL the caller still owns it. */
nnt_handle_readfast* nnt_acquire_transient(void* addr, size_t len) {
  if (addr == NULL || len < kHeaderSize) return NULL;
  const unsigned char* b = addr;
  if (memcmp(b, "NNT1", 4) != 0) return NULL;
  uint32_t period = load32(b + 4);
  uint64_t epoch = load64(b + 8);
  uint64_t apocalypse = load64(b + 16);
  uint32_t slots = load32(b + 24);
  if (period == 0 || apocalypse < epoch) return NULL;
  uint64_t span = apocalypse - epoch;
  /* The quotient stays 64 bits wide, so one too large for slots is rejected rather than truncated
     into a match. For 600..900 with period 60 it is 300 / 60 = 5. */
  if (span % period != 0 || span / period != slots) return NULL;
  /* nnt_get_fast never looks at len; this check is what keeps its record index inside the buffer.
     Five slots need exactly 32 + 5 * 64 = 352 bytes. */
  if ((len - kHeaderSize) / kRecordSize != slots || (len - kHeaderSize) % kRecordSize != 0) return NULL;

  handle* h = malloc(sizeof *h);
  if (h == NULL) return NULL;
  h->pub.addr = addr;
  h->pub.len = len;
  memcpy(h->pub.hdr.version, b, 4);
  h->pub.hdr.period = period;
  h->pub.hdr.epoch = epoch;
  h->epoch = epoch;
  h->apocalypse = apocalypse;
  h->slots = slots;
  return &h->pub;
}

int32_t nnt_get_fast_epoch(nnt_handle_readfast* pub, uint64_t* out) {
  if (pub == NULL || out == NULL) return -1;
  *out = ((handle*)pub)->epoch;
  return 0;
}

int32_t nnt_get_fast_apocalypse(nnt_handle_readfast* pub, uint64_t* out) {
  if (pub == NULL || out == NULL) return -1;
  *out = ((handle*)pub)->apocalypse;
  return 0;
}

int32_t nnt_get_fast(nnt_handle_readfast* pub, uint64_t whence, nnt_multitype* out) {
  if (pub == NULL || out == NULL) return -1;
  const handle* h = (const handle*)pub;
  /* Cleared before the lookups, so a 0 return leaves a zeroed record instead of the caller's old
     data. */
  memset(out, 0, sizeof *out);
  /* Testing the lower bound first keeps the subtraction below from wrapping. */
  if (whence < h->epoch || whence >= h->apocalypse) return 0;
  uint64_t offset = whence - h->epoch;
  if (offset % h->pub.hdr.period != 0) return 0;
  const unsigned char* rec =
      (const unsigned char*)h->pub.addr + kHeaderSize + (offset / h->pub.hdr.period) * kRecordSize;
  if (load32(rec) == kHole) return 0;
  memcpy(out, rec, sizeof *out);
  return 1;
}

/* Frees the file buffer along with the handle. Records already fetched stay usable, since
   nnt_get_fast copies them out. */
void nnt_release_readfast(nnt_handle_readfast* pub) {
  if (pub == NULL) return;
  free(pub->addr);
  free(pub);
}
