# Mends of stb_image, included by cmake/stbmend.cmake in its order (a mend
# may match text an earlier one wrote). GIF frames: one canvas a frame.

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
