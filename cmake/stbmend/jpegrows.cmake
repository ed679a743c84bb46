# Mends of stb_image, included by cmake/stbmend.cmake in its order (a mend
# may match text an earlier one wrote). A JPEG's upsampling and colour conversion on threads.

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
