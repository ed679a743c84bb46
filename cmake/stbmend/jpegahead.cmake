# Mends of stb_image, included by cmake/stbmend.cmake in its order. A
# baseline JPEG's buffers faulted in ahead of the decode.

# --- a baseline JPEG's pages faulted in on another thread ---------------------
# (src/input/jpegahead.cpp) The entropy decode of a baseline JPEG runs on one
# thread, and its first writes to the component planes, then the colour
# conversion's to the output, each wait for the kernel to clear a page: a
# thread of their own clears them, component rows in the order the decoder
# reaches them, while the decode runs. The output is had before the decode
# for that (with the size stb gives it after); the thread is done with
# every block before the decode returns, so no block is freed under it.
stb_mend("a JPEG's blocks and the output they fault in ahead: the state"
  [==[   int            app14_color_transform; // Adobe APP14 tag]==]
  [==[   int            app14_color_transform; // Adobe APP14 tag
   int            mend_req_comp;  // load_jpeg_image's req_comp
   stbi_uc       *mend_output;    // the output, had before the decode (or NULL)
   void          *mend_ahead;     // the thread faulting in pages (or NULL)]==])
stb_mend("a JPEG's blocks and the output they fault in ahead: started after the frame header"
  [==[static int stbi__decode_jpeg_image(stbi__jpeg *j)
{
   int m;
   for (m = 0; m < 4; m++) {
      j->img_comp[m].raw_data = NULL;
      j->img_comp[m].raw_coeff = NULL;
   }
   j->restart_interval = 0;
   if (!stbi__decode_jpeg_header(j, STBI__SCAN_load)) return 0;]==]
  [==[extern void *kolvik_jpegahead(unsigned char **blocks, const size_t *bytes, int planes, int count);
extern void kolvik_jpegaheaddone(void *ahead);

// After the frame header: the output had now when its size is known, and
// the pages of the component planes and of the output faulted in on a
// thread, a baseline frame's only (a progressive one's scans run on
// threads of their own).
static void stbi__mend_ahead(stbi__jpeg *j)
{
   unsigned char *blocks[5];
   size_t bytes[5];
   int k, count = 0;
   if (j->progressive) return;
   for (k = 0; k < j->s->img_n; ++k) {
      blocks[count] = (unsigned char *) j->img_comp[k].raw_data;
      bytes[count++] = (size_t) j->img_comp[k].w2 * j->img_comp[k].h2 + 15;
   }
   if (j->mend_req_comp > 0) {
      j->mend_output = (stbi_uc *) stbi__malloc_mad3(j->mend_req_comp, j->s->img_x, j->s->img_y, 1);
      if (j->mend_output) {
         blocks[count] = j->mend_output;
         bytes[count++] = (size_t) j->mend_req_comp * j->s->img_x * j->s->img_y + 1;
      }
   }
   j->mend_ahead = kolvik_jpegahead(blocks, bytes, j->s->img_n, count);
}

static int stbi__decode_jpeg_image_body(stbi__jpeg *j);
static int stbi__decode_jpeg_image(stbi__jpeg *j)
{
   int r = stbi__decode_jpeg_image_body(j);
   kolvik_jpegaheaddone(j->mend_ahead);
   j->mend_ahead = NULL;
   return r;
}

static int stbi__decode_jpeg_image_body(stbi__jpeg *j)
{
   int m;
   for (m = 0; m < 4; m++) {
      j->img_comp[m].raw_data = NULL;
      j->img_comp[m].raw_coeff = NULL;
   }
   j->restart_interval = 0;
   if (!stbi__decode_jpeg_header(j, STBI__SCAN_load)) return 0;
   stbi__mend_ahead(j);]==])
stb_mend("a JPEG's output had before the decode: freed with the decoder's blocks"
  [==[static void stbi__cleanup_jpeg(stbi__jpeg *j)
{
   stbi__free_jpeg_components(j, j->s->img_n, 0);
}]==]
  [==[static void stbi__cleanup_jpeg(stbi__jpeg *j)
{
   stbi__free_jpeg_components(j, j->s->img_n, 0);
   STBI_FREE(j->mend_output);
   j->mend_output = NULL;
}]==])
stb_mend("a JPEG's output had before the decode: asked for with the load"
  [==[   z->s->img_n = 0; // make stbi__cleanup_jpeg safe

   // validate req_comp
   if (req_comp < 0 || req_comp > 4) return stbi__errpuc("bad req_comp", "Internal error");
]==]
  [==[   z->s->img_n = 0; // make stbi__cleanup_jpeg safe
   z->mend_req_comp = req_comp;
   z->mend_output = NULL;
   z->mend_ahead = NULL;

   // validate req_comp
   if (req_comp < 0 || req_comp > 4) return stbi__errpuc("bad req_comp", "Internal error");
]==])
stb_mend("a JPEG's output had before the decode: taken for the rows"
  [==[      output = (stbi_uc *) stbi__malloc_mad3(n, z->s->img_x, z->s->img_y, 1);
      if (!output) { stbi__cleanup_jpeg(z); return stbi__errpuc("outofmem", "Out of memory"); }]==]
  [==[      output = z->mend_output;
      z->mend_output = NULL;
      if (!output) output = (stbi_uc *) stbi__malloc_mad3(n, z->s->img_x, z->s->img_y, 1);
      if (!output) { stbi__cleanup_jpeg(z); return stbi__errpuc("outofmem", "Out of memory"); }]==])
