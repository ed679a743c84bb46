# stb_image is compiled from the system's header with the faults below mended.
# Each mend replaces one exact piece of text; where that text is absent (a
# fixed stb), the header is used as it is and the build says so.
find_path(STB_IMAGE_H stb_image.h HINTS ${STB_INCLUDE_DIRS} REQUIRED)
file(READ ${STB_IMAGE_H}/stb_image.h stb_text)

macro(stb_mend why old new)
  string(FIND "${stb_text}" "${old}" stb_at)
  if(stb_at EQUAL -1)
    message(STATUS "stb_image: not mended (text absent): ${why}")
  else()
    string(REPLACE "${old}" "${new}" stb_text "${stb_text}")
  endif()
endmacro()

stb_mend("GIF restore-to-previous reads the frame two back from before the output buffer"
  [==[two_back = out - 2 * stride;]==]
  [==[two_back = out + (layers - 2) * stride;]==])

# Saturating lets the size checks that follow refuse the file.
stb_mend("a PNM header number of ten digits overflows a signed int"
  [==[      value = value*10 + (*c - '0');]==]
  [==[      value = value > 214748363 ? 2147483647 : value*10 + (*c - '0');]==])

stb_mend("JPEG Huffman code counts above 256 write past the size list"
  [==[      for (j=0; j < count[i]; ++j)
         h->size[k++] = (stbi_uc) (i+1);]==]
  [==[      for (j=0; j < count[i]; ++j) {
         if (k >= 256) return stbi__err("bad size list","Corrupt JPEG");
         h->size[k++] = (stbi_uc) (i+1);
      }]==])

# A table that no DHT segment defined must fail to decode, not read what an
# earlier decode left in freshly allocated memory.
stb_mend("a JPEG scan may use a Huffman table that was never defined"
  [==[   stbi__jpeg* j = (stbi__jpeg*) stbi__malloc(sizeof(stbi__jpeg));
   if (!j) return stbi__errpuc("outofmem", "Out of memory");
   STBI_NOTUSED(ri);]==]
  [==[   stbi__jpeg* j = (stbi__jpeg*) stbi__malloc(sizeof(stbi__jpeg));
   if (!j) return stbi__errpuc("outofmem", "Out of memory");
   STBI_NOTUSED(ri);
   memset(j, 0, sizeof(stbi__jpeg));
   { int t; for (t = 0; t < 4; ++t) {
      memset(j->huff_dc[t].fast, 255, sizeof j->huff_dc[t].fast);
      memset(j->huff_ac[t].fast, 255, sizeof j->huff_ac[t].fast);
      j->huff_dc[t].maxcode[17] = j->huff_ac[t].maxcode[17] = 0xffffffff;
   } }]==])

# Corrupt entropy-coded data can use up more bits than were read; the next
# refill then shifted by more than 31. Start the refill from an empty buffer.
stb_mend("a JPEG bit buffer refilled after running below zero bits"
  [==[      j->code_buffer |= b << (24 - j->code_bits);]==]
  [==[      if (j->code_bits < 0) { j->code_buffer = 0; j->code_bits = 0; }
      j->code_buffer |= b << (24 - j->code_bits);]==])

# A BMP whose pixels index past its palette read the uninitialised rest of
# the palette array: the output then changed from run to run.
stb_mend("BMP pixels past the palette read uninitialised memory"
  [==[   unsigned int mr=0,mg=0,mb=0,ma=0, all_a;
   stbi_uc pal[256][4];]==]
  [==[   unsigned int mr=0,mg=0,mb=0,ma=0, all_a;
   stbi_uc pal[256][4] = {{0}};]==])

# A PNG whose indices run past its PLTE read the uninitialised rest of the
# palette array, so its pixels changed from run to run. Entries past it are
# opaque black, as libpng reads them.
stb_mend("PNG pixels past the palette read uninitialised memory"
  [==[            if (pal_len * 3 != c.length) return stbi__err("invalid PLTE","Corrupt PNG");
            for (i=0; i < pal_len; ++i) {]==]
  [==[            if (pal_len * 3 != c.length) return stbi__err("invalid PLTE","Corrupt PNG");
            for (i=0; i < 256; ++i) {
               palette[i*4+0] = palette[i*4+1] = palette[i*4+2] = 0;
               palette[i*4+3] = 255;
            }
            for (i=0; i < pal_len; ++i) {]==])

# A zero-length IDAT would offset and copy through a null pointer, which
# lets the compiler drop the later "no IDAT" check.
stb_mend("an empty PNG IDAT chunk reads through a null pointer"
  [==[            if (!stbi__getn(s, z->idata+ioff,c.length)) return stbi__err("outofdata","Corrupt PNG");]==]
  [==[            if (c.length && !stbi__getn(s, z->idata+ioff,c.length)) return stbi__err("outofdata","Corrupt PNG");]==])
stb_mend("a zero-byte copy to a null pointer"
  [==[   if (s->img_buffer+n <= s->img_buffer_end) {
      memcpy(buffer, s->img_buffer, n);]==]
  [==[   if (s->img_buffer+n <= s->img_buffer_end) {
      if (n) memcpy(buffer, s->img_buffer, n);]==])

# Out-of-range floats cast to a byte are undefined; clamp them instead.
stb_mend("PSD un-premultiplying casts out-of-range floats to bytes"
  [==[               pixel[0] = (unsigned char) (pixel[0]*ra + inv_a);
               pixel[1] = (unsigned char) (pixel[1]*ra + inv_a);
               pixel[2] = (unsigned char) (pixel[2]*ra + inv_a);]==]
  [==[               pixel[0] = stbi__mend_f2u8(pixel[0]*ra + inv_a);
               pixel[1] = stbi__mend_f2u8(pixel[1]*ra + inv_a);
               pixel[2] = stbi__mend_f2u8(pixel[2]*ra + inv_a);]==])
stb_mend("helper for the PSD mend"
  [==[static void *stbi__psd_load(]==]
  [==[static unsigned char stbi__mend_f2u8(float v) { return v >= 255.0f ? 255 : v > 0.0f ? (unsigned char) v : 0; }

static void *stbi__psd_load(]==])

# The code table starts out as a clear code leaves it, so a stream may begin
# with a pixel code; stb set the table up that way and then refused it.
stb_mend("a GIF LZW stream that does not begin with a clear code is refused"
  [==[         } else if (code <= avail) {
            if (first) {
               return stbi__errpuc("no clear code", "Corrupt GIF");
            }
]==]
  [==[         } else if (code <= avail) {
]==])

# A full table (4096 entries) stays as it is until the encoder sends a clear
# code, which it may defer; stb went on adding entries and then gave up.
stb_mend("a GIF whose encoder defers the clear code past a full code table is refused"
  [==[            if (oldcode >= 0) {
               p = &g->codes[avail++];
               if (avail > 8192) {
                  return stbi__errpuc("too many codes", "Corrupt GIF");
               }
]==]
  [==[            if (oldcode >= 0 && avail < 4096) {
               p = &g->codes[avail++];
]==])

# The palette has as many entries as the header's colours-used field says
# (2^bits when it is 0, and always in the OS/2 header, which lacks the
# field), or as many as fit before the pixel data; the pixel data may start
# after a gap. stb sized the palette by the gap instead, so a gap made the
# file "invalid" (and the OS/2 palette came out four colours short), and it
# refused a gap before palette-less pixels. Pixel data that would start
# inside the headers (which end at extra_read + hsz) is refused; stb read
# such a palette file from the wrong place.
stb_mend("BMP pixel data after a gap is refused"
  [==[   if (info.hsz == 12) {
      if (info.bpp < 24)
         psize = (info.offset - info.extra_read - 24) / 3;
   } else {
      if (info.bpp < 16)
         psize = (info.offset - info.extra_read - info.hsz) >> 2;
   }
   if (psize == 0) {
      if (info.offset != s->callback_already_read + (s->img_buffer - s->img_buffer_original)) {
        return stbi__errpuc("bad offset", "Corrupt BMP");
      }
   }]==]
  [==[   if (info.offset < info.extra_read + info.hsz)
      return stbi__errpuc("bad offset", "Corrupt BMP");
   if (info.bpp < 16) {
      unsigned int all = 1u << info.bpp;
      unsigned int used = info.hsz != 12 && info.colours_used && info.colours_used < all ? info.colours_used : all;
      psize = (info.offset - info.extra_read - info.hsz) / (info.hsz == 12 ? 3 : 4);
      if ((unsigned int) psize > used) psize = (int) used;
   }]==])
stb_mend("the BMP colours-used field, for the gap mend"
  [==[      stbi__get32le(s); // discard colorsused]==]
  [==[      info->colours_used = stbi__get32le(s);]==])
stb_mend("a place for the BMP colours-used field, for the gap mend"
  [==[   int extra_read;
} stbi__bmp_data;]==]
  [==[   int extra_read;
   unsigned int colours_used;
} stbi__bmp_data;]==])

# ---- GIF: one canvas a frame ------------------------------------------------
# stb composed every frame on a canvas of the logical screen, kept a second
# one as the background to restore and a byte-a-pixel map of what the frame
# drew, and copied each frame into the stack it returns: three canvases and
# a map for a frame of any size. Each frame is now composed in its own place
# in the stack, from the frame before; the map covers the frame's rectangle
# (where alone it draws), and the background is kept, for that rectangle,
# only when the frame's disposal will ask for it. The same pixels, disposal
# rules and frame count as before.
stb_mend("GIF frames: the state of one canvas a frame"
  [==[   int delay;
} stbi__gif;]==]
  [==[   int delay;
   stbi_uc *stack;        // one canvas a frame so far; out is the last
   int layers, oom;
   int rect_x, rect_y, rect_w, rect_h;  // the last frame's rectangle, which history maps
   int hist_row;          // history's offset of the row being drawn
} stbi__gif;]==])
stb_mend("GIF frames: the drawn-pixel map covers the frame's rectangle"
  [==[   g->history[idx / 4] = 1;]==]
  [==[   g->history[g->hist_row + (g->cur_x - g->start_x) / 4] = 1;]==])
stb_mend("GIF frames: the map's row follows the drawing"
  [==[         g->cur_y = g->start_y + (g->step >> 1);
         --g->parse;
      }
   }
}]==]
  [==[         g->cur_y = g->start_y + (g->step >> 1);
         --g->parse;
      }
      g->hist_row = (g->cur_y - g->start_y) / g->line_size * g->rect_w;
   }
}]==])
stb_mend("GIF frames: a canvas for each frame in the stack"
  [==[static stbi_uc *stbi__gif_load_next(]==]
  [==[// Frame n starts as frame n - 1 was shown, with frame n - 1 then disposed
// of inside its rectangle. What frame n's rectangle holds before it draws is
// kept only when its own disposal will restore it (3 falls back to 2 for the
// first frame, which has no frame two back).
static int stbi__gif_canvas(stbi__gif *g, int dispose, int x, int y, int w, int h)
{
   size_t stride = (size_t) 4 * g->w * g->h, rect = (size_t) w * h, k, pi;
   int r, c, keep = (g->eflags & 0x1C) >> 2;
   stbi_uc *two_back, *grown = (stbi_uc *) STBI_REALLOC(g->stack, stride * (g->layers + 1));
   if (!grown) { g->oom = 1; return 0; }
   g->stack = grown;
   g->out = grown + stride * g->layers;
   if (g->layers == 0) {
      memset(g->out, 0x00, stride);
   } else {
      two_back = g->layers >= 2 ? g->out - 2 * stride : 0;
      memcpy(g->out, g->out - stride, stride);
      if (dispose == 3 && two_back == 0) dispose = 2;
      if (dispose == 2 || dispose == 3) {
         for (r = 0; r < g->rect_h; ++r) {
            for (c = 0; c < g->rect_w; ++c) {
               k = (size_t) r * g->rect_w + c;
               pi = ((size_t) (g->rect_y + r) * g->w + g->rect_x + c) * 4;
               if (g->history[k]) memcpy(&g->out[pi], dispose == 3 ? &two_back[pi] : &g->background[k * 4], 4);
            }
         }
      }
   }
   grown = (stbi_uc *) STBI_REALLOC(g->history, rect + 1);
   if (!grown) { g->oom = 1; return 0; }
   g->history = grown;
   memset(g->history, 0x00, rect);
   if (keep == 2 || (keep == 3 && g->layers == 0)) {
      grown = (stbi_uc *) STBI_REALLOC(g->background, 4 * rect + 1);
      if (!grown) { g->oom = 1; return 0; }
      g->background = grown;
      for (r = 0; r < h; ++r)
         memcpy(g->background + (size_t) r * w * 4, g->out + ((size_t) (y + r) * g->w + x) * 4, (size_t) w * 4);
   }
   ++g->layers;
   g->rect_x = x;
   g->rect_y = y;
   g->rect_w = w;
   g->rect_h = h;
   g->hist_row = 0;
   return 1;
}

static stbi_uc *stbi__gif_load_next(]==])
stb_mend("GIF frames: no screen-sized buffers before the first frame"
  [==[   first_frame = 0;
   if (g->out == 0) {
      if (!stbi__gif_header(s, g, comp,0)) return 0; // stbi__g_failure_reason set by stbi__gif_header
      if (!stbi__mad3sizes_valid(4, g->w, g->h, 0))
         return stbi__errpuc("too large", "GIF image is too large");
      pcount = g->w * g->h;
      g->out = (stbi_uc *) stbi__malloc(4 * pcount);
      g->background = (stbi_uc *) stbi__malloc(4 * pcount);
      g->history = (stbi_uc *) stbi__malloc(pcount);
      if (!g->out || !g->background || !g->history)
         return stbi__errpuc("outofmem", "Out of memory");

      // image is treated as "transparent" at the start - ie, nothing overwrites the current background;
      // background colour is only used for pixels that are not rendered first frame, after that "background"
      // color refers to the color that was there the previous frame.
      memset(g->out, 0x00, 4 * pcount);
      memset(g->background, 0x00, 4 * pcount); // state of the background (starts transparent)
      memset(g->history, 0x00, pcount);        // pixels that were affected previous frame
      first_frame = 1;
   } else {
      // second frame - how do we dispose of the previous one?
      dispose = (g->eflags & 0x1C) >> 2;
      pcount = g->w * g->h;

      if ((dispose == 3) && (two_back == 0)) {
         dispose = 2; // if I don't have an image to revert back to, default to the old background
      }

      if (dispose == 3) { // use previous graphic
         for (pi = 0; pi < pcount; ++pi) {
            if (g->history[pi]) {
               memcpy( &g->out[pi * 4], &two_back[pi * 4], 4 );
            }
         }
      } else if (dispose == 2) {
         // restore what was changed last frame to background before that frame;
         for (pi = 0; pi < pcount; ++pi) {
            if (g->history[pi]) {
               memcpy( &g->out[pi * 4], &g->background[pi * 4], 4 );
            }
         }
      } else {
         // This is a non-disposal case eithe way, so just
         // leave the pixels as is, and they will become the new background
         // 1: do not dispose
         // 0:  not specified.
      }

      // background is what out is after the undoing of the previou frame;
      memcpy( g->background, g->out, 4 * g->w * g->h );
   }

   // clear my history;
   memset( g->history, 0x00, g->w * g->h );        // pixels that were affected previous frame
]==]
  [==[   first_frame = 0;
   // how the frame before this one is disposed of, once this one is found
   dispose = (g->eflags & 0x1C) >> 2;
   if (g->out == 0) {
      if (!stbi__gif_header(s, g, comp,0)) return 0; // stbi__g_failure_reason set by stbi__gif_header
      if (!stbi__mad3sizes_valid(4, g->w, g->h, 0))
         return stbi__errpuc("too large", "GIF image is too large");
      first_frame = 1;
   }
]==])
stb_mend("GIF frames: a frame's canvas set up once the frame is found"
  [==[            if (((x + w) > (g->w)) || ((y + h) > (g->h)))
               return stbi__errpuc("bad Image Descriptor", "Corrupt GIF");
]==]
  [==[            if (((x + w) > (g->w)) || ((y + h) > (g->h)))
               return stbi__errpuc("bad Image Descriptor", "Corrupt GIF");
            if (!stbi__gif_canvas(g, dispose, x, y, w, h))
               return stbi__errpuc("outofmem", "Out of memory");
]==])
stb_mend("GIF frames: the first frame's undrawn pixels, by the rectangle's map"
  [==[            pcount = g->w * g->h;
            if (first_frame && (g->bgindex > 0)) {
               // if first frame, any pixel not drawn to gets the background color
               for (pi = 0; pi < pcount; ++pi) {
                  if (g->history[pi] == 0) {
                     g->pal[g->bgindex][3] = 255; // just in case it was made transparent, undo that; It will be reset next frame if need be;
                     memcpy( &g->out[pi * 4], &g->pal[g->bgindex], 4 );
                  }
               }
            }]==]
  [==[            if (first_frame && (g->bgindex > 0)) {
               // if first frame, any pixel not drawn to gets the background color
               int r, c;
               for (r = 0; r < g->h; ++r) {
                  for (c = 0; c < g->w; ++c) {
                     if (r < y || r >= y + h || c < x || c >= x + w || g->history[(size_t) (r - y) * w + (c - x)] == 0) {
                        g->pal[g->bgindex][3] = 255; // just in case it was made transparent, undo that; It will be reset next frame if need be;
                        memcpy( &g->out[((size_t) r * g->w + c) * 4], &g->pal[g->bgindex], 4 );
                     }
                  }
               }
            }]==])
stb_mend("GIF frames: the stack is the frames' canvases, not copies of one"
  [==[         if (u) {
            *x = g.w;
            *y = g.h;
            ++layers;
            stride = g.w * g.h * 4;

            if (out) {
               void *tmp = (stbi_uc*) STBI_REALLOC_SIZED( out, out_size, layers * stride );
               if (!tmp)
                  return stbi__load_gif_main_outofmem(&g, out, delays);
               else {
                   out = (stbi_uc*) tmp;
                   out_size = layers * stride;
               }

               if (delays) {
                  int *new_delays = (int*) STBI_REALLOC_SIZED( *delays, delays_size, sizeof(int) * layers );
                  if (!new_delays)
                     return stbi__load_gif_main_outofmem(&g, out, delays);
                  *delays = new_delays;
                  delays_size = layers * sizeof(int);
               }
            } else {
               out = (stbi_uc*)stbi__malloc( layers * stride );
               if (!out)
                  return stbi__load_gif_main_outofmem(&g, out, delays);
               out_size = layers * stride;
               if (delays) {
                  *delays = (int*) stbi__malloc( layers * sizeof(int) );
                  if (!*delays)
                     return stbi__load_gif_main_outofmem(&g, out, delays);
                  delays_size = layers * sizeof(int);
               }
            }
            memcpy( out + ((layers - 1) * stride), u, stride );
            if (layers >= 2) {
               two_back = out + (layers - 2) * stride;
            }

            if (delays) {
               (*delays)[layers - 1U] = g.delay;
            }
         }
      } while (u != 0);

      // free temp buffer;
      STBI_FREE(g.out);
      STBI_FREE(g.history);
      STBI_FREE(g.background);
]==]
  [==[         if (u) {
            *x = g.w;
            *y = g.h;
            ++layers;
            out = g.stack;
            if (delays) {
               int *new_delays = (int*) STBI_REALLOC_SIZED( *delays, delays_size, sizeof(int) * layers );
               if (!new_delays)
                  g.oom = 1;
               else {
                  *delays = new_delays;
                  delays_size = layers * sizeof(int);
                  (*delays)[layers - 1U] = g.delay;
               }
            }
         }
      } while (u != 0 && !g.oom);

      // free temp buffer; a frame that failed leaves its canvas past the last
      // layer, and may have moved the stack when it made room for it
      out = g.stack;
      STBI_FREE(g.history);
      STBI_FREE(g.background);
      if (g.oom || layers == 0) {
         STBI_FREE(g.stack);
         if (g.oom) {
            if (delays && *delays) STBI_FREE(*delays);
            return stbi__errpuc("outofmem", "Out of memory");
         }
         out = 0;
      }
]==])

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

# --- a progressive JPEG's dequantising and IDCT on threads -----------------
# (src/input/decodeparts.cpp) Once every scan is decoded, each block is
# transformed alone into its own 8 rows of output: part t of count takes the
# same share of each component's rows of blocks.
stb_mend("a progressive JPEG's dequantising and IDCT in parts at once"
  [==[static void stbi__jpeg_finish(stbi__jpeg *z)
{
   if (z->progressive) {
      // dequantize and idct the data
      int i,j,n;
      for (n=0; n < z->s->img_n; ++n) {
         int w = (z->img_comp[n].x+7) >> 3;
         int h = (z->img_comp[n].y+7) >> 3;
         for (j=0; j < h; ++j) {]==]
  [==[extern void kolvik_decodeparts(size_t pixels, void (*part)(void *ctx, int t, int count), void *ctx);
static void stbi__mend_finish_part(void *ctx, int t, int count)
{
   stbi__jpeg *z = (stbi__jpeg *) ctx;
   {
      int i,j,n;
      for (n=0; n < z->s->img_n; ++n) {
         int w = (z->img_comp[n].x+7) >> 3;
         int h = (z->img_comp[n].y+7) >> 3;
         int from = (int) ((long long) h * t / count), to = (int) ((long long) h * (t+1) / count);
         for (j=from; j < to; ++j) {]==])
stb_mend("the caller of the IDCT parts"
  [==[               z->idct_block_kernel(z->img_comp[n].data+z->img_comp[n].w2*j*8+i*8, z->img_comp[n].w2, data);
            }
         }
      }
   }
}
]==]
  [==[               z->idct_block_kernel(z->img_comp[n].data+z->img_comp[n].w2*j*8+i*8, z->img_comp[n].w2, data);
            }
         }
      }
   }
}

static void stbi__jpeg_finish(stbi__jpeg *z)
{
   if (z->progressive)
      kolvik_decodeparts((size_t) z->s->img_x * z->s->img_y, stbi__mend_finish_part, z);
}
]==])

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

# --- a JPEG's upsampling and colour conversion on threads -------------------
# (src/input/decodeparts.cpp) The output rows depend on each other only
# through each component's resampler, whose state at any row follows from
# the row alone: part t of count brings a copy of it to its first row, and
# resamples into line buffers of its own.
stb_mend("a JPEG's rows resampled and colour-converted in parts at once"
  [==[      // now go ahead and resample
      for (j=0; j < z->s->img_y; ++j) {
         stbi_uc *out = output + n * z->s->img_x * j;
         for (k=0; k < decode_n; ++k) {
            stbi__resample *r = &res_comp[k];
            int y_bot = r->ystep >= (r->vs >> 1);
            coutput[k] = r->resample(z->img_comp[k].linebuf,
                                     y_bot ? r->line1 : r->line0,
                                     y_bot ? r->line0 : r->line1,
                                     r->w_lores, r->hs);
            if (++r->ystep >= r->vs) {
               r->ystep = 0;
               r->line0 = r->line1;
               if (++r->ypos < z->img_comp[k].y)
                  r->line1 += z->img_comp[k].w2;
            }
         }
         if (n >= 3) {
            stbi_uc *y = coutput[0];
            if (z->s->img_n == 3) {
               if (is_rgb) {
                  for (i=0; i < z->s->img_x; ++i) {
                     out[0] = y[i];
                     out[1] = coutput[1][i];
                     out[2] = coutput[2][i];
                     out[3] = 255;
                     out += n;
                  }
               } else {
                  z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], z->s->img_x, n);
               }
            } else if (z->s->img_n == 4) {
               if (z->app14_color_transform == 0) { // CMYK
                  for (i=0; i < z->s->img_x; ++i) {
                     stbi_uc m = coutput[3][i];
                     out[0] = stbi__blinn_8x8(coutput[0][i], m);
                     out[1] = stbi__blinn_8x8(coutput[1][i], m);
                     out[2] = stbi__blinn_8x8(coutput[2][i], m);
                     out[3] = 255;
                     out += n;
                  }
               } else if (z->app14_color_transform == 2) { // YCCK
                  z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], z->s->img_x, n);
                  for (i=0; i < z->s->img_x; ++i) {
                     stbi_uc m = coutput[3][i];
                     out[0] = stbi__blinn_8x8(255 - out[0], m);
                     out[1] = stbi__blinn_8x8(255 - out[1], m);
                     out[2] = stbi__blinn_8x8(255 - out[2], m);
                     out += n;
                  }
               } else { // YCbCr + alpha?  Ignore the fourth channel for now
                  z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], z->s->img_x, n);
               }
            } else
               for (i=0; i < z->s->img_x; ++i) {
                  out[0] = out[1] = out[2] = y[i];
                  out[3] = 255; // not used if n==3
                  out += n;
               }
         } else {
            if (is_rgb) {
               if (n == 1)
                  for (i=0; i < z->s->img_x; ++i)
                     *out++ = stbi__compute_y(coutput[0][i], coutput[1][i], coutput[2][i]);
               else {
                  for (i=0; i < z->s->img_x; ++i, out += 2) {
                     out[0] = stbi__compute_y(coutput[0][i], coutput[1][i], coutput[2][i]);
                     out[1] = 255;
                  }
               }
            } else if (z->s->img_n == 4 && z->app14_color_transform == 0) {
               for (i=0; i < z->s->img_x; ++i) {
                  stbi_uc m = coutput[3][i];
                  stbi_uc r = stbi__blinn_8x8(coutput[0][i], m);
                  stbi_uc g = stbi__blinn_8x8(coutput[1][i], m);
                  stbi_uc b = stbi__blinn_8x8(coutput[2][i], m);
                  out[0] = stbi__compute_y(r, g, b);
                  out[1] = 255;
                  out += n;
               }
            } else if (z->s->img_n == 4 && z->app14_color_transform == 2) {
               for (i=0; i < z->s->img_x; ++i) {
                  out[0] = stbi__blinn_8x8(255 - coutput[0][i], coutput[3][i]);
                  out[1] = 255;
                  out += n;
               }
            } else {
               stbi_uc *y = coutput[0];
               if (n == 1)
                  for (i=0; i < z->s->img_x; ++i) out[i] = y[i];
               else
                  for (i=0; i < z->s->img_x; ++i) { *out++ = y[i]; *out++ = 255; }
            }
         }
      }
]==]
  [==[      // now go ahead and resample: the rows in parts at once, each with
      // line buffers of its own (one part if they cannot be had)
      {
         stbi__mend_rows c;
         int count = kolvik_decoderowparts((size_t) z->s->img_x * z->s->img_y), t;
         if (count > 16) count = 16;
         if (count < 1) count = 1;
         c.z = z;
         c.output = output;
         c.n = n;
         c.decode_n = decode_n;
         c.is_rgb = is_rgb;
         memcpy(c.res_comp, res_comp, sizeof res_comp);
         memset(c.linebuf, 0, sizeof c.linebuf);
         for (t=0; t < count; ++t)
            for (k=0; k < decode_n; ++k) {
               c.linebuf[t][k] = t == 0 ? z->img_comp[k].linebuf : (stbi_uc *) stbi__malloc(z->s->img_x + 3);
               if (!c.linebuf[t][k]) count = 1;
            }
         kolvik_decoderows(count, stbi__mend_rows_part, &c);
         for (t=1; t < 16; ++t)
            for (k=0; k < 4; ++k)
               STBI_FREE(c.linebuf[t][k]);
      }
]==])
stb_mend("the rows' parts"
  [==[static stbi_uc *load_jpeg_image(]==]
  [==[extern int kolvik_decoderowparts(size_t pixels);
extern void kolvik_decoderows(int count, void (*part)(void *ctx, int t, int count), void *ctx);

typedef struct {
   stbi__jpeg *z;
   stbi_uc *output;
   int n, decode_n, is_rgb;
   stbi__resample res_comp[4];
   stbi_uc *linebuf[16][4];   // each part's own line buffers
} stbi__mend_rows;

// Rows [img_y * t / count, img_y * (t+1) / count) of the output, each
// component's resampler first brought to where the rows before leave it.
static void stbi__mend_rows_part(void *ctx, int t, int count)
{
   stbi__mend_rows *c = (stbi__mend_rows *) ctx;
   stbi__jpeg *z = c->z;
   stbi_uc *output = c->output;
   int n = c->n, decode_n = c->decode_n, is_rgb = c->is_rgb;
   int k;
   unsigned int i, j;
   unsigned int from = (unsigned int) ((unsigned long long) z->s->img_y * t / count);
   unsigned int to = (unsigned int) ((unsigned long long) z->s->img_y * (t+1) / count);
   stbi_uc *coutput[4] = { NULL, NULL, NULL, NULL };
   stbi_uc **lb = c->linebuf[t];
   stbi__resample res_comp[4];
   memcpy(res_comp, c->res_comp, sizeof res_comp);
   for (j=0; j < from; ++j) {
      for (k=0; k < decode_n; ++k) {
         stbi__resample *r = &res_comp[k];
         if (++r->ystep >= r->vs) {
            r->ystep = 0;
            r->line0 = r->line1;
            if (++r->ypos < z->img_comp[k].y)
               r->line1 += z->img_comp[k].w2;
         }
      }
   }
   for (j=from; j < to; ++j) {
      stbi_uc *out = output + n * z->s->img_x * j;
      for (k=0; k < decode_n; ++k) {
         stbi__resample *r = &res_comp[k];
         int y_bot = r->ystep >= (r->vs >> 1);
         coutput[k] = r->resample(lb[k],
                                  y_bot ? r->line1 : r->line0,
                                  y_bot ? r->line0 : r->line1,
                                  r->w_lores, r->hs);
         if (++r->ystep >= r->vs) {
            r->ystep = 0;
            r->line0 = r->line1;
            if (++r->ypos < z->img_comp[k].y)
               r->line1 += z->img_comp[k].w2;
         }
      }
      if (n >= 3) {
         stbi_uc *y = coutput[0];
         if (z->s->img_n == 3) {
            if (is_rgb) {
               for (i=0; i < z->s->img_x; ++i) {
                  out[0] = y[i];
                  out[1] = coutput[1][i];
                  out[2] = coutput[2][i];
                  out[3] = 255;
                  out += n;
               }
            } else {
               z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], z->s->img_x, n);
            }
         } else if (z->s->img_n == 4) {
            if (z->app14_color_transform == 0) { // CMYK
               for (i=0; i < z->s->img_x; ++i) {
                  stbi_uc m = coutput[3][i];
                  out[0] = stbi__blinn_8x8(coutput[0][i], m);
                  out[1] = stbi__blinn_8x8(coutput[1][i], m);
                  out[2] = stbi__blinn_8x8(coutput[2][i], m);
                  out[3] = 255;
                  out += n;
               }
            } else if (z->app14_color_transform == 2) { // YCCK
               z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], z->s->img_x, n);
               for (i=0; i < z->s->img_x; ++i) {
                  stbi_uc m = coutput[3][i];
                  out[0] = stbi__blinn_8x8(255 - out[0], m);
                  out[1] = stbi__blinn_8x8(255 - out[1], m);
                  out[2] = stbi__blinn_8x8(255 - out[2], m);
                  out += n;
               }
            } else { // YCbCr + alpha?  Ignore the fourth channel for now
               z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], z->s->img_x, n);
            }
         } else
            for (i=0; i < z->s->img_x; ++i) {
               out[0] = out[1] = out[2] = y[i];
               out[3] = 255; // not used if n==3
               out += n;
            }
      } else {
         if (is_rgb) {
            if (n == 1)
               for (i=0; i < z->s->img_x; ++i)
                  *out++ = stbi__compute_y(coutput[0][i], coutput[1][i], coutput[2][i]);
            else {
               for (i=0; i < z->s->img_x; ++i, out += 2) {
                  out[0] = stbi__compute_y(coutput[0][i], coutput[1][i], coutput[2][i]);
                  out[1] = 255;
               }
            }
         } else if (z->s->img_n == 4 && z->app14_color_transform == 0) {
            for (i=0; i < z->s->img_x; ++i) {
               stbi_uc m = coutput[3][i];
               stbi_uc r = stbi__blinn_8x8(coutput[0][i], m);
               stbi_uc g = stbi__blinn_8x8(coutput[1][i], m);
               stbi_uc b = stbi__blinn_8x8(coutput[2][i], m);
               out[0] = stbi__compute_y(r, g, b);
               out[1] = 255;
               out += n;
            }
         } else if (z->s->img_n == 4 && z->app14_color_transform == 2) {
            for (i=0; i < z->s->img_x; ++i) {
               out[0] = stbi__blinn_8x8(255 - coutput[0][i], coutput[3][i]);
               out[1] = 255;
               out += n;
            }
         } else {
            stbi_uc *y = coutput[0];
            if (n == 1)
               for (i=0; i < z->s->img_x; ++i) out[i] = y[i];
            else
               for (i=0; i < z->s->img_x; ++i) { *out++ = y[i]; *out++ = 255; }
         }
      }
   }
}

static stbi_uc *load_jpeg_image(]==])

file(WRITE ${CMAKE_BINARY_DIR}/gen/stb_image_mended.h.tmp "${stb_text}")
configure_file(${CMAKE_BINARY_DIR}/gen/stb_image_mended.h.tmp ${CMAKE_BINARY_DIR}/gen/stb_image_mended.h COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${STB_IMAGE_H}/stb_image.h ${CMAKE_CURRENT_LIST_FILE})
