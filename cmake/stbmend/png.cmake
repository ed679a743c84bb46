# Mends of stb_image, included by cmake/stbmend.cmake in its order (a mend
# may match text an earlier one wrote). PNG decode on libdeflate and threads.

# --- PNG image data inflated by libdeflate (src/input/inflate.cpp) ---------
# The loader asks kolvik_pnginflate first, with room for exactly the bytes
# the image's rows take; it answers only where stb's inflater would give the
# same bytes, and anything else goes to stb's inflater as before.
stb_mend("PNG image data inflated by libdeflate where stb's inflater reads the same"
  [==[            z->expanded = (stbi_uc *) stbi_zlib_decode_malloc_guesssize_headerflag((char *) z->idata, ioff, raw_len, (int *) &raw_len, !is_iphone);]==]
  [==[            z->expanded = (stbi_uc *) stbi__mend_pnginflate(z, ioff, raw_len, (int *) &raw_len, !is_iphone, interlace);]==])
stb_mend("the helper for the libdeflate mend: the rows' size, then libdeflate or stb"
  [==[static int stbi__parse_png_file(stbi__png *z, int scan, int req_comp)
{]==]
  [==[extern int kolvik_pnginflate(const unsigned char *in, size_t inlen, unsigned char *out, size_t need);
static char *stbi__mend_pnginflate(stbi__png *z, stbi__uint32 ioff, int guess, int *outlen, int parse_header, int interlace)
{
   /* the bytes stbi__create_png_image reads: each pass's rows, or the image's */
   static const int xorig[] = { 0,4,0,2,0,1,0 }, yorig[] = { 0,0,4,0,2,0,1 };
   static const int xspc[]  = { 8,8,4,4,2,2,1 }, yspc[]  = { 8,8,8,4,4,2,2 };
   stbi__context *s = z->s;
   size_t need = 0;
   int p;
   for (p = 0; p < 7; ++p) {
      stbi__uint32 x = interlace ? (s->img_x - xorig[p] + xspc[p]-1) / xspc[p] : s->img_x;
      stbi__uint32 y = interlace ? (s->img_y - yorig[p] + yspc[p]-1) / yspc[p] : s->img_y;
      if (x && y) need += ((((size_t) s->img_n * x * z->depth) + 7) >> 3) * y + y;
      if (!interlace) break;
   }
   if (parse_header && need > 0 && need <= 0x7fffffff) {
      unsigned char *out = (unsigned char *) stbi__malloc(need);
      if (out) {
         if (kolvik_pnginflate(z->idata, ioff, out, need)) {
            *outlen = (int) need;
            return (char *) out;
         }
         STBI_FREE(out);
      }
   }
   return stbi_zlib_decode_malloc_guesssize_headerflag((char *) z->idata, ioff, guess, outlen, parse_header);
}

static int stbi__parse_png_file(stbi__png *z, int scan, int req_comp)
{]==])

# Distance symbols 30 and 31 have no distance (RFC 1951: they never occur);
# stb took them for 0 and copied the match from the bytes it was writing,
# which hold whatever the allocator left there. A match of no bytes (length
# symbols 286 and 287) still copies nothing, as before.
stb_mend("a deflate distance symbol 30 or 31 copies output bytes not yet written"
  [==[         if (zout - a->zout_start < dist) return stbi__err("bad dist","Corrupt PNG");]==]
  [==[         if (zout - a->zout_start < dist || (dist == 0 && len)) return stbi__err("bad dist","Corrupt PNG");]==])

# --- a PNG's rows unfiltered on threads (src/input/pngrows.cpp) ----------
# Once stb has checked the rows' sizes, kolvik_pngrows unfilters them and
# widens them to stb's output layout, in column strips on threads; where it
# declines (a small image, a filter above 4), stb's own loop runs as before.
stb_mend("a PNG's rows unfiltered on threads, where the rows are all there"
  [==[   if (raw_len < img_len) return stbi__err("not enough pixels","Corrupt PNG");
]==]
  [==[   if (raw_len < img_len) return stbi__err("not enough pixels","Corrupt PNG");
   if (kolvik_pngrows(raw, a->out, x, y, img_n, out_n, depth, color)) return 1;
]==])
stb_mend("the declaration for the rows on threads"
  [==[static int stbi__create_png_image_raw(stbi__png *a, stbi_uc *raw, stbi__uint32 raw_len, int out_n, stbi__uint32 x, stbi__uint32 y, int depth, int color)
{]==]
  [==[extern int kolvik_pngrows(unsigned char *raw, unsigned char *out, stbi__uint32 x, stbi__uint32 y, int img_n, int out_n, int depth, int color);
static int stbi__create_png_image_raw(stbi__png *a, stbi_uc *raw, stbi__uint32 raw_len, int out_n, stbi__uint32 x, stbi__uint32 y, int depth, int color)
{]==])

# --- a palette PNG's indices looked up on threads (src/input/pngpalette.cpp)
# kolvik_pngpalette fills the expanded image in parts at once; where it
# declines (a small image), stb's own loop runs as before.
stb_mend("a palette PNG's lookup on threads"
  [==[   temp_out = p;

   if (pal_img_n == 3) {]==]
  [==[   temp_out = p;

   if (kolvik_pngpalette(orig, p, pixel_count, palette, pal_img_n)) {
   } else if (pal_img_n == 3) {]==])
stb_mend("the declaration for the lookup on threads"
  [==[static int stbi__expand_png_palette(stbi__png *a, stbi_uc *palette, int len, int pal_img_n)
{]==]
  [==[extern int kolvik_pngpalette(const unsigned char *in, unsigned char *out, size_t count, const unsigned char *palette, int n);
static int stbi__expand_png_palette(stbi__png *a, stbi_uc *palette, int len, int pal_img_n)
{]==])
