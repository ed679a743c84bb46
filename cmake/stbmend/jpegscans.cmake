# Mends of stb_image, included by cmake/stbmend.cmake in its order (a mend
# may match text an earlier one wrote). A progressive JPEG's scans decoded at once.

# --- a progressive JPEG's scans decoded at once (src/input/jpegscans.cpp) ---
# A scan reads only its own entropy-coded data and the coefficients that the
# earlier scans of the same components and band wrote, so scans that share
# no coefficient decode at once, each with its own reader and a copy of the
# decoder's state as the scan begins (the tables in force, the scan header).
# A pass over the markers first finds each scan's data, taking its end to be
# the next marker. A scan of the same components as one it waits for keeps
# behind that one block by block (or MCU by MCU) rather than waiting for its
# end. A scan with restart intervals is decoded in parts at once, each of
# whole intervals from a restart marker on (the decoder starts each interval
# afresh), and is followed only at its end. Once the scans are decoded, every
# scan and part must have stopped where the sequential decode would have gone
# on from. On any doubt (an error, a scan or part that ends elsewhere, a
# restart marker more or fewer than the intervals, the file not in memory)
# nothing of the attempt is kept and the file is decoded as before.
stb_mend("the decoder's state: the first DC scan need not clear blocks already clear"
  [==[   stbi_uc *(*resample_row_hv_2_kernel)(stbi_uc *out, stbi_uc *in_near, stbi_uc *in_far, int w, int hs);
} stbi__jpeg;]==]
  [==[   stbi_uc *(*resample_row_hv_2_kernel)(stbi_uc *out, stbi_uc *in_near, stbi_uc *in_far, int w, int hs);
   int zeroed;   // the blocks are all zero before this scan: leave the AC values to the other scans
   // a scan decoded at once with others: called before each block (one
   // component) or MCU of it, 0 to give up
   int (*pace)(void *ctx, int scan, int unit);
   void *pacectx;
   int paceid;
   // a part of a scan with restart intervals: the unit (block or MCU) it
   // starts at, and the one it stops before, after that unit's restart
   // marker (0: to the scan's end)
   int skipto, stopat;
} stbi__jpeg;]==])
stb_mend("a progressive scan of one component keeps pace block by block"
  [==[            for (i=0; i < w; ++i) {
               short *data = z->img_comp[n].coeff + 64 * (i + j * z->img_comp[n].coeff_w);
               if (z->spec_start == 0) {]==]
  [==[            for (i=0; i < w; ++i) {
               short *data = z->img_comp[n].coeff + 64 * (i + j * z->img_comp[n].coeff_w);
               if (j * w + i < z->skipto) continue;
               if (z->pace && !z->pace(z->pacectx, z->paceid, j * w + i)) return 0;
               if (z->spec_start == 0) {]==])
stb_mend("an interleaved progressive scan keeps pace MCU by MCU"
  [==[            for (i=0; i < z->img_mcu_x; ++i) {
               // scan an interleaved mcu... process scan_n components in order
               for (k=0; k < z->scan_n; ++k) {
                  int n = z->order[k];
                  // scan out an mcu's worth of this component; that's just determined
                  // by the basic H and V specified for the component
                  for (y=0; y < z->img_comp[n].v; ++y) {
                     for (x=0; x < z->img_comp[n].h; ++x) {
                        int x2 = (i*z->img_comp[n].h + x);]==]
  [==[            for (i=0; i < z->img_mcu_x; ++i) {
               if (j * z->img_mcu_x + i < z->skipto) continue;
               if (z->pace && !z->pace(z->pacectx, z->paceid, j * z->img_mcu_x + i)) return 0;
               // scan an interleaved mcu... process scan_n components in order
               for (k=0; k < z->scan_n; ++k) {
                  int n = z->order[k];
                  // scan out an mcu's worth of this component; that's just determined
                  // by the basic H and V specified for the component
                  for (y=0; y < z->img_comp[n].v; ++y) {
                     for (x=0; x < z->img_comp[n].h; ++x) {
                        int x2 = (i*z->img_comp[n].h + x);]==])
stb_mend("the first DC scan on cleared blocks writes only the DC value"
  [==[      memset(data,0,64*sizeof(data[0])); // 0 all the ac values now
      t = stbi__jpeg_huff_decode(j, hdc);]==]
  [==[      if (!j->zeroed) memset(data,0,64*sizeof(data[0])); // 0 all the ac values now
      t = stbi__jpeg_huff_decode(j, hdc);]==])
stb_mend("a part of a progressive scan of one component stops after its last restart interval"
  [==[                  if (!stbi__jpeg_decode_block_prog_ac(z, data, &z->huff_ac[ha], z->fast_ac[ha]))
                     return 0;
               }
               // every data block is an MCU, so countdown the restart interval
               if (--z->todo <= 0) {
                  if (z->code_bits < 24) stbi__grow_buffer_unsafe(z);
                  if (!STBI__RESTART(z->marker)) return 1;]==]
  [==[                  if (!stbi__jpeg_decode_block_prog_ac(z, data, &z->huff_ac[ha], z->fast_ac[ha]))
                     return 0;
               }
               // every data block is an MCU, so countdown the restart interval
               if (--z->todo <= 0) {
                  if (z->code_bits < 24) stbi__grow_buffer_unsafe(z);
                  if (!STBI__RESTART(z->marker)) return 1;
                  if (j * w + i + 1 == z->stopat) return 1;]==])
stb_mend("a part of an interleaved progressive scan stops after its last restart interval"
  [==[                        if (!stbi__jpeg_decode_block_prog_dc(z, data, &z->huff_dc[z->img_comp[n].hd], n))
                           return 0;
                     }
                  }
               }
               // after all interleaved components, that's an interleaved MCU,
               // so now count down the restart interval
               if (--z->todo <= 0) {
                  if (z->code_bits < 24) stbi__grow_buffer_unsafe(z);
                  if (!STBI__RESTART(z->marker)) return 1;]==]
  [==[                        if (!stbi__jpeg_decode_block_prog_dc(z, data, &z->huff_dc[z->img_comp[n].hd], n))
                           return 0;
                     }
                  }
               }
               // after all interleaved components, that's an interleaved MCU,
               // so now count down the restart interval
               if (--z->todo <= 0) {
                  if (z->code_bits < 24) stbi__grow_buffer_unsafe(z);
                  if (!STBI__RESTART(z->marker)) return 1;
                  if (j * z->img_mcu_x + i + 1 == z->stopat) return 1;]==])
stb_mend("a progressive JPEG's scans decoded at once where their coefficients are apart"
  [==[// decode image to YCbCr format
static int stbi__decode_jpeg_image(stbi__jpeg *j)
{]==]
  [==[extern int kolvik_jpegbytes(void *user, int (*read)(void *, char *, int), const stbi_uc **data, size_t *size, size_t *pos);
extern int kolvik_jpegscanthreads(size_t pixels);
extern int kolvik_jpegscans(int threads, int n, const unsigned char *after, const size_t *rank, const int *parts, int (*scan)(void *ctx, int k, int part, void *pacectx), void *ctx);
extern int kolvik_jpegpace(void *pacectx, int scan, int unit);
extern void kolvik_jpegclear(int threads, short **from, size_t *bytes, int n);
extern void kolvik_jpegscansdone(int n);

#define STBI__MEND_SCANS 64
#define STBI__MEND_PARTS 16
typedef struct {
   stbi__jpeg *at;      // the decoder as the scan begins
   size_t start, end;   // its data's offset, and where the marker loop went on from
   int marker;          // the marker it went on with
   int comps, lo, hi;   // the components and the zigzag range of coefficients it reads or writes
   // its parts, decoded at once: each starts with a restart interval, at
   // this offset (after the marker that ends the interval before) and unit
   int parts;
   size_t from[STBI__MEND_PARTS];
   int unit[STBI__MEND_PARTS];
} stbi__mend_scan;

typedef struct {
   const stbi_uc *data;
   size_t size;
   const stbi__context *frame;   // the image's sizes, for each scan's reader
   int n, threads;
   stbi__mend_scan scan[STBI__MEND_SCANS];
} stbi__mend_scans;

// A reader of the bytes in memory, for the image that frame reads.
static void stbi__mend_memreader(stbi__context *c, const stbi__context *frame, const stbi_uc *from, size_t n)
{
   *c = *frame;
   c->io.read = NULL;
   c->read_from_callbacks = 0;
   c->callback_already_read = 0;
   c->img_buffer = c->img_buffer_original = (stbi_uc *) from;
   c->img_buffer_end = c->img_buffer_original_end = (stbi_uc *) from + n;
}

static int stbi__mend_scan_decode(void *ctx, int k, int part, void *pacectx)
{
   stbi__mend_scans *a = (stbi__mend_scans *) ctx;
   stbi__mend_scan *sc = &a->scan[k];
   stbi__context c;
   stbi__jpeg *z = sc->at;
   size_t pos, from = sc->from[part];
   int marker, ok;
   if (sc->parts > 1) {
      // each part decodes on a decoder of its own, from the scan's start
      z = (stbi__jpeg *) stbi__malloc(sizeof(stbi__jpeg));
      if (!z) return 0;
      memcpy(z, sc->at, sizeof(stbi__jpeg));
   }
   stbi__mend_memreader(&c, a->frame, a->data + from, a->size - from);
   z->s = &c;
   // a scan in parts waits for the ends of the scans it follows
   z->pace = sc->parts > 1 ? NULL : kolvik_jpegpace;
   z->pacectx = pacectx;
   z->paceid = k;
   z->skipto = sc->unit[part];
   z->stopat = part + 1 < sc->parts ? sc->unit[part + 1] : 0;
   ok = stbi__parse_entropy_coded_data(z);
   pos = from + (size_t) (c.img_buffer - c.img_buffer_original);
   marker = z->marker;
   if (sc->parts > 1) STBI_FREE(z);
   if (!ok) return 0;
   // a part before the last: it stopped at the restart marker that the next one starts after
   if (part + 1 < sc->parts) return STBI__RESTART(marker) && pos == sc->from[part + 1];
   if (marker == STBI__MARKER_none) {
      // the sequential decode looks for the next 0xff, and takes the byte after it for the marker
      for (;;) {
         if (pos >= a->size) return 0;
         if (a->data[pos++] == 255) break;
      }
      if (pos >= a->size) return 0;
      marker = a->data[pos++];
   }
   return pos == sc->end && marker == sc->marker;
}

// The pass over the markers, on a copy p of the decoder. 1 when it reached
// the end of the image with every scan found.
static int stbi__mend_scans_find(stbi__jpeg *p, stbi__mend_scans *a)
{
   int m = stbi__get_marker(p);
   while (!stbi__EOI(m)) {
      if (stbi__SOS(m)) {
         stbi__mend_scan *sc;
         size_t q;
         long long intervals = 1, rst;
         int i;
         if (a->n == STBI__MEND_SCANS) return 0;
         if (!stbi__process_scan_header(p)) return 0;
         sc = &a->scan[a->n];
         sc->start = (size_t) (p->s->img_buffer - a->data);
         if (sc->start > a->size) return 0;
         // with restart intervals, the scan in parts of whole intervals
         // each, as many as the threads (each interval is a unit or more)
         sc->parts = 1;
         sc->from[0] = sc->start;
         sc->unit[0] = 0;
         if (p->restart_interval) {
            int n0 = p->order[0];
            long long units = p->scan_n == 1 ? (long long) ((p->img_comp[n0].x+7) >> 3) * ((p->img_comp[n0].y+7) >> 3)
                                             : (long long) p->img_mcu_x * p->img_mcu_y;
            intervals = (units + p->restart_interval - 1) / p->restart_interval;
            sc->parts = intervals < a->threads ? (int) intervals : a->threads;
            if (sc->parts > STBI__MEND_PARTS) sc->parts = STBI__MEND_PARTS;
            if (sc->parts < 1) sc->parts = 1;
            for (i = 0; i < sc->parts; ++i)
               sc->unit[i] = (int) (intervals * i / sc->parts * p->restart_interval);
         }
         // taken to run to the next marker: 0xff, any fill bytes, then not 0
         // (nor, with restart intervals, a restart marker: the part that
         // starts with the next interval starts after it)
         for (q = sc->start, rst = 0, i = 1;;) {
            if (q >= a->size) return 0;
            if (a->data[q++] != 255) continue;
            while (q < a->size && a->data[q] == 255) ++q;
            if (q >= a->size) return 0;
            if (a->data[q] == 0) { ++q; continue; }
            if (!p->restart_interval || !STBI__RESTART(a->data[q])) { ++q; break; }
            ++q;
            ++rst;
            if (i < sc->parts && rst * p->restart_interval == sc->unit[i]) sc->from[i++] = q;
         }
         // as many markers as intervals less one, or no parts
         if (p->restart_interval && rst != intervals - 1) return 0;
         sc->end = q;
         sc->marker = a->data[q - 1];
         sc->comps = 0;
         for (i = 0; i < p->scan_n; ++i) sc->comps |= 1 << p->order[i];
         sc->at = (stbi__jpeg *) stbi__malloc(sizeof(stbi__jpeg));
         if (!sc->at) return 0;
         memcpy(sc->at, p, sizeof(stbi__jpeg));
         ++a->n;
         p->s->img_buffer = (stbi_uc *) a->data + q;
         p->marker = (unsigned char) sc->marker;
      } else if (stbi__DNL(m)) {
         int Ld = stbi__get16be(p->s);
         stbi__uint32 NL = stbi__get16be(p->s);
         if (Ld != 4) return 0;
         if (NL != p->s->img_y) return 0;
      } else {
         if (!stbi__process_marker(p, m)) return 0;
      }
      m = stbi__get_marker(p);
   }
   return a->n > 0;
}

// Which coefficients each scan reads or writes, and so which earlier scans
// it waits for. A first DC scan clears whole blocks, unless it is the first
// scan of its components (their blocks are then cleared beforehand); a
// first AC scan's runs may write past its band, up to the last coefficient.
// A scan of the same components as the earlier one, in the same blocks or
// MCUs, waits only for it to be past each (2); any other waits for the
// earlier one to end (1).
static int stbi__mend_popcount(int m) { int c = 0; for (; m; m &= m - 1) ++c; return c; }

static void stbi__mend_scans_order(stbi__mend_scans *a, unsigned char *after, size_t *rank, int *clear)
{
   int k, i, seen = 0;
   for (k = 0; k < a->n; ++k) {
      stbi__mend_scan *sc = &a->scan[k];
      stbi__jpeg *z = sc->at;
      z->zeroed = 0;
      if (z->spec_start == 0) {
         sc->lo = 0;
         sc->hi = z->spec_end != 0 ? 63 : z->succ_high ? 0 : (seen & sc->comps) ? 63 : 0;
         if (z->spec_end == 0 && z->succ_high == 0 && !(seen & sc->comps)) {
            z->zeroed = 1;
            *clear |= sc->comps;
         }
      } else {
         sc->lo = z->spec_start;
         sc->hi = z->succ_high ? z->spec_end : 63;
      }
      seen |= sc->comps;
      for (i = 0; i < k; ++i) {
         stbi__mend_scan *e = &a->scan[i];
         if ((e->comps & sc->comps) && e->lo <= sc->hi && sc->lo <= e->hi)
            after[k * a->n + i] = e->comps == sc->comps && e->at->scan_n == z->scan_n &&
                                  (z->scan_n == 1 || z->scan_n == stbi__mend_popcount(sc->comps)) &&
                                  sc->parts == 1 && e->parts == 1 ? 2 : 1;
      }
   }
   // A scan's rank: the bytes of the longest chain of scans from it on,
   // a measure of the time that chain takes; the highest ready rank goes first.
   for (k = a->n - 1; k >= 0; --k) {
      size_t most = 0;
      for (i = k + 1; i < a->n; ++i)
         if (after[i * a->n + k] && rank[i] > most) most = rank[i];
      rank[k] = a->scan[k].end - a->scan[k].start + most;
   }
}

// 1 when every scan of j decoded at once, as the sequential decode would
// have; 0 with j and its reader as they were.
static int stbi__mend_scans_try(stbi__jpeg *j)
{
   const char *why = stbi__g_failure_reason;
   stbi__mend_scans *a;
   stbi__jpeg *p;
   stbi__context mc;
   unsigned char *after = NULL;
   size_t rank[STBI__MEND_SCANS];
   int parts[STBI__MEND_SCANS];
   short *from[4];
   size_t bytes[4], size, pos;
   const stbi_uc *data;
   int threads, ok = 0, clear = 0, k;
   if (!j->progressive || !j->s->io.read || !j->s->read_from_callbacks || j->marker != STBI__MARKER_none) return 0;
   threads = kolvik_jpegscanthreads((size_t) j->s->img_x * j->s->img_y);
   if (threads < 2) return 0;
   if (!kolvik_jpegbytes(j->s->io_user_data, j->s->io.read, &data, &size, &pos)) return 0;
   // the reader's place in the file: what the source has given, less what is still buffered
   if (size > 0x7fffffff || pos > size || (size_t) (j->s->img_buffer_end - j->s->img_buffer) > pos) return 0;
   pos -= (size_t) (j->s->img_buffer_end - j->s->img_buffer);
   a = (stbi__mend_scans *) stbi__malloc(sizeof(stbi__mend_scans));
   p = (stbi__jpeg *) stbi__malloc(sizeof(stbi__jpeg));
   if (!a || !p) { STBI_FREE(a); STBI_FREE(p); return 0; }
   a->data = data;
   a->size = size;
   a->frame = j->s;
   a->n = 0;
   a->threads = threads;
   memcpy(p, j, sizeof(stbi__jpeg));
   stbi__mend_memreader(&mc, j->s, data, size);
   mc.img_buffer = (stbi_uc *) data + pos;
   p->s = &mc;
   if (stbi__mend_scans_find(p, a)) {
      after = (unsigned char *) stbi__malloc((size_t) a->n * a->n);
      if (after) {
         memset(after, 0, (size_t) a->n * a->n);
         stbi__mend_scans_order(a, after, rank, &clear);
         for (k = 0; k < j->s->img_n; ++k) {
            from[k] = j->img_comp[k].coeff;
            bytes[k] = (clear >> k & 1) ? (size_t) j->img_comp[k].coeff_w * j->img_comp[k].coeff_h * 64 * sizeof(short) : 0;
         }
         kolvik_jpegclear(threads, from, bytes, j->s->img_n);
         for (k = 0; k < a->n; ++k) parts[k] = a->scan[k].parts;
         ok = kolvik_jpegscans(threads, a->n, after, rank, parts, stbi__mend_scan_decode, a);
         if (!ok) {
            // what the attempt wrote is not left for the sequential decode to find
            for (k = 0; k < j->s->img_n; ++k)
               bytes[k] = (size_t) j->img_comp[k].coeff_w * j->img_comp[k].coeff_h * 64 * sizeof(short);
            kolvik_jpegclear(threads, from, bytes, j->s->img_n);
         }
      }
   }
   if (ok) {
      // the decoder as the sequential decode leaves it: the tables and
      // markers after the last scan, on its own reader
      p->s = j->s;
      memcpy(j, p, sizeof(stbi__jpeg));
      kolvik_jpegscansdone(a->n);
   }
   for (k = 0; k < a->n; ++k) STBI_FREE(a->scan[k].at);
   STBI_FREE(after);
   STBI_FREE(a);
   STBI_FREE(p);
   stbi__g_failure_reason = why;
   return ok;
}

// decode image to YCbCr format
static int stbi__decode_jpeg_image(stbi__jpeg *j)
{]==])
stb_mend("the caller of the scans at once"
  [==[   if (!stbi__decode_jpeg_header(j, STBI__SCAN_load)) return 0;
   m = stbi__get_marker(j);
   while (!stbi__EOI(m)) {]==]
  [==[   if (!stbi__decode_jpeg_header(j, STBI__SCAN_load)) return 0;
   if (stbi__mend_scans_try(j)) {
      stbi__jpeg_finish(j);
      return 1;
   }
   m = stbi__get_marker(j);
   while (!stbi__EOI(m)) {]==])
